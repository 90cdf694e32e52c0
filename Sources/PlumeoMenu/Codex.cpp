#include "PlumeoMenu/Codex.hpp"
