#include "PlumeoCore/PrintTools/PrintLibraries.hpp"
#include "ProgramModules.hpp"

#include <cstdio>

namespace plumeo {

namespace {

// The module the program holds; nothing, after a line on standard error,
// when it cannot be loaded.
const PrintLibraries* load() {
    const auto entry = symbolOf(ProgramModule::print, "plumeoPrintLibraries");
    if (entry.address == nullptr) {
        std::fprintf(stderr, "pelmora-plumeo: no print system: %s\n", entry.failure.c_str());
        return nullptr;
    }
    return reinterpret_cast<const PrintLibraries* (*)()>(entry.address)();
}

}  // namespace

const PrintLibraries* printLibraries() {
    static const PrintLibraries* const loaded = load();
    return loaded;
}

}  // namespace plumeo
