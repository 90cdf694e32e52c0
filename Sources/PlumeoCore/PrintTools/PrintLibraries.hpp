#pragma once

#include "PlumeoCore/PrintTools/PDFPages.hpp"
#include "PlumeoCore/PrintTools/PlumeoSystem.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace plumeo {

// What the print tools do through libcups and qpdf. Loading those libraries
// (and TLS, Kerberos and Avahi with libcups) takes longer than everything
// else a conversation's first answers need, so the print program loads them
// in a module of its own the first time a tool needs them; other programs
// have them linked in.
struct PrintLibraries {
    std::unique_ptr<PlumeoSystem> (*makeSystem)();  // the print system on libcups's default connection
    std::optional<PDFPages> (*readPagesFrom)(int descriptor);
    std::optional<PDFPages> (*readPagesAt)(const std::string& path);
    bool (*writeShrunk)(int source, double shrunkBy, const Printer::Size& ontoSheetMm, int to);
    // libcups's pwgFormatSizeName, for the names of custom sizes.
    int (*formatSizeName)(char* keyword, size_t size, const char* prefix, const char* name, int width, int length,
                          const char* units);
};

// The libraries; nothing when they cannot be loaded. Each program links one
// definition: the libraries in the process (PlumeoCore), or the print
// program's module, loaded on the first call.
const PrintLibraries* printLibraries();

// The libraries as this process has them linked in.
const PrintLibraries& linkedPrintLibraries();

// The print system of printLibraries(), made when a tool first asks for it.
// Without the libraries it is a print system that does not answer.
class LoadedPlumeoSystem final : public PlumeoSystem {
public:
    std::optional<std::vector<relayo::CUPSQueue>> installedQueues() override;
    std::optional<std::string> defaultQueue() override;
    std::optional<std::string> printerProblem(const std::string& queue) override;
    bool printsBothSides(const std::string& queue) override;
    std::optional<std::vector<ListedQueue>> listedQueues() override;
    relayo::JobID submit(const std::filesystem::path& file, const std::string& queue, const std::string& title,
                         const relayo::PrintOptionList& options) override;
    std::optional<SpooledJob> job(relayo::JobID id) override;
    std::optional<SpooledJob> cancel(relayo::JobID id, const std::string& queue) override;

private:
    // The loaded system; nothing when the libraries cannot be loaded.
    PlumeoSystem* loaded();
    // The loaded system; throws relayo::CUPSUnavailable without one.
    PlumeoSystem& answering();

    std::once_flag made_;
    std::unique_ptr<PlumeoSystem> system_;
};

}  // namespace plumeo
