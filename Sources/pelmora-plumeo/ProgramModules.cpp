#include "ProgramModules.hpp"

#include "ModuleBuildIDs.hpp"

#include <array>

namespace plumeo {

namespace {

struct Module {
    const char* file;
    const char* buildID;  // of the module built with this program
};

// In the order of ProgramModule.
constexpr std::array<Module, 3> modules{{
    {PLUMEO_PRINT_LIBRARIES_MODULE, printModuleBuildID},
    {PLUMEO_UNICODE_LIBRARY_MODULE, unicodeModuleBuildID},
    {PLUMEO_WINDOW_MODULE, windowModuleBuildID},
}};

// Never let go: a window process may be started on the window queue's
// thread while the program exits.
std::array<platform::HeldFile*, modules.size()> held{};

size_t indexOf(ProgramModule module) { return static_cast<size_t>(module); }

}  // namespace

void holdModulesBesideProgram() {
    for (size_t index = 0; index < modules.size(); ++index) {
        held[index] = new platform::HeldFile(platform::HeldFile::besideProgram(modules[index].file));
    }
}

void holdModulesHandedDown() {
    for (const ProgramModule module : {ProgramModule::unicode, ProgramModule::window}) {
        held[indexOf(module)] = new platform::HeldFile(platform::HeldFile::handedDown(modules[indexOf(module)].file));
    }
}

platform::ModuleSymbol symbolOf(ProgramModule module, const char* symbol) {
    const size_t index = indexOf(module);
    if (held[index] == nullptr) return {nullptr, std::string(modules[index].file) + " is not held by this process"};
    return platform::symbolOfHeldModule(*held[index], modules[index].buildID, symbol);
}

platform::HandedDownFiles modulesForWindows() {
    return platform::handDown({held[indexOf(ProgramModule::unicode)], held[indexOf(ProgramModule::window)]});
}

}  // namespace plumeo
