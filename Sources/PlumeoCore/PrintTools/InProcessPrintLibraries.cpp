#include "PlumeoCore/PrintTools/PrintLibraries.hpp"

namespace plumeo {

// The print program defines its own, which loads them; this one is left out
// of it by the linker.
const PrintLibraries* printLibraries() { return &linkedPrintLibraries(); }

}  // namespace plumeo
