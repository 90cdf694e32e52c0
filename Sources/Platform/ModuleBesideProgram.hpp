#pragma once

#include <string>

namespace platform {

// A symbol of a module (a shared object of ours) installed beside the
// running program, which is loaded for the rest of the process.
struct ModuleSymbol {
    void* address = nullptr;  // nothing when the module or symbol cannot be loaded
    std::string failure;      // why not, then
};

ModuleSymbol symbolOfModuleBesideProgram(const std::string& module, const char* symbol);

}  // namespace platform
