#include "Platform/UnicodeLibrary.hpp"

// The one name the module shows: the print program finds ICU through it.
extern "C" __attribute__((visibility("default"))) const platform::UnicodeLibrary* plumeoUnicodeLibrary() {
    return &platform::linkedUnicodeLibrary();
}
