#include "PlumeoMenu/TOMLTables.hpp"
