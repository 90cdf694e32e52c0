#pragma once

#include "PlumeoCore/PrintTools/PlumeoSystem.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace plumeo {

// What the print tools do through libcups. Loading it (and TLS, Kerberos
// and Avahi with it) takes longer than everything else a conversation's
// first answers need, so the print program loads it in a module of its own
// the first time a tool needs it; other programs have it linked in. (PDFs
// are read by the PDF reader program, platform::readPDFPages.)
struct PrintLibraries {
    std::unique_ptr<PlumeoSystem> (*makeSystem)();  // the print system on libcups's default connection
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
