/*
 * Binds the print tools to the linked CUPS library through one table of functions, built on the
 * first call and shared.
 */
#include "PlumeoCore/PrintTools/PrintLibraries.hpp"

#include <cups/cups.h>

namespace plumeo {

const PrintLibraries& linkedPrintLibraries() {
    static const PrintLibraries libraries{
        .makeSystem = []() -> std::unique_ptr<PlumeoSystem> { return std::make_unique<CUPSPlumeoSystem>(); },
        .formatSizeName = pwgFormatSizeName,
    };
    return libraries;
}

}  // namespace plumeo
