#pragma once

#include <string>

namespace platform {

// What a module's file says of itself, read without loading it. The
// dynamic loader maps a module's segments from its file as the program
// headers place them and runs its constructors at once, so whatever must
// keep a module out is read here first: a segment that reaches past the
// file's end (a file cut short) would end the process with SIGBUS when
// touched, and the build ID tells which build the module belongs to.
struct ModuleImage {
    // Why the file must not be given to the loader ("is cut short", …);
    // empty when nothing here keeps it out.
    std::string fault;
    // Its GNU build ID in lower-case hexadecimal; empty when it has none.
    std::string buildID;
};

// Reads the ELF file open at the descriptor with pread, its size from
// fstat. Any file, however damaged, gives a fault rather than a crash.
ModuleImage readModuleImage(int descriptor);

}  // namespace platform
