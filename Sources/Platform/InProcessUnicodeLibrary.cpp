#include "Platform/UnicodeLibrary.hpp"

namespace platform {

// The print program defines its own, which loads ICU; this one is left out of
// it by the linker.
const UnicodeLibrary& unicodeLibrary() { return linkedUnicodeLibrary(); }

}  // namespace platform
