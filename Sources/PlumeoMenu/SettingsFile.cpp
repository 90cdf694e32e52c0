#include "PlumeoMenu/SettingsFile.hpp"
