#include "PlumeoCore/NoAskSwitch.hpp"
