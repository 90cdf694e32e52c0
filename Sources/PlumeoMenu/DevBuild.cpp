#include "PlumeoMenu/DevBuild.hpp"
