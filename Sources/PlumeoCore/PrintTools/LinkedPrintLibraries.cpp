#include "PlumeoCore/PrintTools/PrintLibraries.hpp"

#include <cups/cups.h>

namespace plumeo {

const PrintLibraries& linkedPrintLibraries() {
    static const PrintLibraries libraries{
        .makeSystem = []() -> std::unique_ptr<PlumeoSystem> { return std::make_unique<CUPSPlumeoSystem>(); },
        .readPagesFrom = [](int descriptor) { return QPDFPages::read(descriptor); },
        .readPagesAt = [](const std::string& path) { return QPDFPages::read(path); },
        .writeShrunk = QPDFPages::writeShrunkCopy,
        .formatSizeName = pwgFormatSizeName,
    };
    return libraries;
}

}  // namespace plumeo
