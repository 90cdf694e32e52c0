#include "PlumeoMenu/ClaudeDesktop.hpp"
