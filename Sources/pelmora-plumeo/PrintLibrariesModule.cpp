#include "PlumeoCore/PrintTools/PrintLibraries.hpp"

// The one name the module shows: the print program finds the libraries
// through it.
extern "C" __attribute__((visibility("default"))) const plumeo::PrintLibraries* plumeoPrintLibraries() {
    return &plumeo::linkedPrintLibraries();
}
