#include "PlumeoMenu/ClaudeCode.hpp"
