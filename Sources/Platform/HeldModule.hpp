#pragma once

#include "Platform/HeldFile.hpp"

#include <string>
#include <string_view>

namespace platform {

// The bytes of a held file of ours (a module, the PDF reader program) in
// memory of this process's own that no one can change any more, open
// read-only, checked to be a whole ELF file of the build whose GNU build ID
// (lower-case hexadecimal) is given: what is then loaded or run from it is
// that build's, whatever is done to the file meanwhile (rewritten or cut
// short in place, replaced by another user's). Read-only, so that the
// kernel may run it: it runs no file that some descriptor may still write.
struct CheckedCopy {
    OwnedDescriptor descriptor;  // close-on-exec; none when the file is not to be used
    std::string failure;         // why not, then: a sentence that names the file
};
CheckedCopy checkedCopyOfHeldFile(const HeldFile& file, std::string_view buildID);

// A symbol of a module of ours (a shared object in the bundle), loaded for
// the rest of the process.
struct ModuleSymbol {
    void* address = nullptr;  // nothing when the module or symbol cannot be loaded
    std::string failure;      // why not, then: a sentence that names the module
};

// Loads the module the program holds, which must be of the build whose GNU
// build ID is given, and finds the symbol in it. It is loaded from its
// checked copy, so that nothing in a module of another build ever runs, its
// constructors included.
ModuleSymbol symbolOfHeldModule(const HeldFile& module, std::string_view buildID, const char* symbol);

}  // namespace platform
