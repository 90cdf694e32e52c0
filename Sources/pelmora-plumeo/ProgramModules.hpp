#pragma once

#include "Platform/HeldFile.hpp"
#include "Platform/HeldModule.hpp"

namespace plumeo {

// The print program's modules beside it: the print libraries (libcups and
// qpdf), ICU, and the confirmation window's GTK. The program holds their
// files from its start and loads each when it is first needed, so that it
// always loads those of its own build, whatever an update does to the
// bundle meanwhile.
enum class ProgramModule { print, unicode, window };

// Holds the modules that serving needs: all three, the window's to hand
// down to the window processes.
void holdModulesBesideProgram();

// Holds the modules that the confirmation-window process needs (the
// window's and ICU's) as the serving program handed them down.
void holdModulesHandedDown();

// The symbol in the module, which is loaded on the first call for the rest
// of the process; one not held or not loaded gives the reason. Each module
// is asked for once.
platform::ModuleSymbol symbolOf(ProgramModule module, const char* symbol);

// What the window processes get: the window's and ICU's modules.
platform::HandedDownFiles modulesForWindows();

}  // namespace plumeo
