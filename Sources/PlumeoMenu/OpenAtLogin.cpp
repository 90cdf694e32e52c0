#include "PlumeoMenu/OpenAtLogin.hpp"
