#include "PlumeoMenu/StatusItem.hpp"
