#include "PlumeoMenu/MenuContent.hpp"
