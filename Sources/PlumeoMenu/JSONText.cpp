#include "PlumeoMenu/JSONText.hpp"
