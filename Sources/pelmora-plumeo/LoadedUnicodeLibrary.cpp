#include "Platform/UnicodeLibrary.hpp"
#include "ProgramModules.hpp"

#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

// The module the program holds. Without it no text beyond ASCII can be read
// right, so the program stops with a line on standard error, as it would if
// ICU were missing from a program linked to it.
const UnicodeLibrary& load() {
    const auto entry = plumeo::symbolOf(plumeo::ProgramModule::unicode, "plumeoUnicodeLibrary");
    if (entry.address == nullptr) {
        std::fprintf(stderr, "pelmora-plumeo: no Unicode library: %s\n", entry.failure.c_str());
        std::_Exit(EXIT_FAILURE);
    }
    return *reinterpret_cast<const UnicodeLibrary* (*)()>(entry.address)();
}

}  // namespace

const UnicodeLibrary& unicodeLibrary() {
    static const UnicodeLibrary& loaded = load();
    return loaded;
}

}  // namespace platform
