#include "Platform/RunCommand.hpp"
