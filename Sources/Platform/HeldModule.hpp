#pragma once

#include "Platform/HeldFile.hpp"

#include <string>
#include <string_view>

namespace platform {

// A symbol of a module of ours (a shared object in the bundle), loaded for
// the rest of the process.
struct ModuleSymbol {
    void* address = nullptr;  // nothing when the module or symbol cannot be loaded
    std::string failure;      // why not, then: a sentence that names the module
};

// Loads the module the program holds, which must be of the build whose GNU
// build ID (lower-case hexadecimal) is given, and finds the symbol in it.
// Its bytes are first copied into sealed memory of this process's own, so
// that nothing done to the file from then on (rewritten or cut short in
// place) reaches the module loaded; the copy is checked to be whole and of
// that build before the dynamic loader sees it, so that nothing in a module
// of another build ever runs, its constructors included.
ModuleSymbol symbolOfHeldModule(const HeldFile& module, std::string_view buildID, const char* symbol);

}  // namespace platform
