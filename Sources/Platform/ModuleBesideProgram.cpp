/*
 * Loads a shared object from the running executable's folder and looks up one symbol, returning
 * failures as text.
 */
#include "Platform/ModuleBesideProgram.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace platform {

ModuleSymbol symbolOfModuleBesideProgram(const std::string& module, const char* symbol) {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {nullptr, error.message()};
    const auto path = program.parent_path() / module;
    // RTLD_NOW makes a module with unresolved functions fail here instead of at a later call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* address = handle != nullptr ? ::dlsym(handle, symbol) : nullptr;
    if (address == nullptr) return {nullptr, ::dlerror()};
    return {address, {}};
}

}  // namespace platform
