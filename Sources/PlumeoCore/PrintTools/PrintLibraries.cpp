/*
 * Forwards print-system calls to a system made from the print libraries on first use. Without one,
 * the two queue listings and the default queue come back as nothing, while the other calls throw
 * relayo::CUPSUnavailable.
 */
#include "PlumeoCore/PrintTools/PrintLibraries.hpp"

namespace plumeo {

PlumeoSystem* LoadedPlumeoSystem::loaded() {
    // Concurrent first callers wait here for a single attempt. When there are no libraries, the
    // null result is kept and not tried again; an exception from makeSystem leaves the flag unset,
    // so the next call retries.
    std::call_once(made_, [this] {
        if (const PrintLibraries* libraries = printLibraries()) system_ = libraries->makeSystem();
    });
    return system_.get();
}

PlumeoSystem& LoadedPlumeoSystem::answering() {
    PlumeoSystem* system = loaded();
    if (system == nullptr) throw relayo::CUPSUnavailable{};
    return *system;
}

std::optional<std::vector<relayo::CUPSQueue>> LoadedPlumeoSystem::installedQueues() {
    PlumeoSystem* system = loaded();
    return system ? system->installedQueues() : std::nullopt;
}

std::optional<std::string> LoadedPlumeoSystem::defaultQueue() {
    PlumeoSystem* system = loaded();
    return system ? system->defaultQueue() : std::nullopt;
}

std::optional<std::string> LoadedPlumeoSystem::printerProblem(const std::string& queue) {
    return answering().printerProblem(queue);
}

bool LoadedPlumeoSystem::printsBothSides(const std::string& queue) { return answering().printsBothSides(queue); }

std::optional<std::vector<ListedQueue>> LoadedPlumeoSystem::listedQueues() {
    PlumeoSystem* system = loaded();
    // Forwarded rather than inherited, so that the loaded system's own override runs instead of
    // the base class's queue-by-queue loop.
    return system ? system->listedQueues() : std::nullopt;
}

relayo::JobID LoadedPlumeoSystem::submit(const std::filesystem::path& file, const std::string& queue,
                                         const std::string& title, const relayo::PrintOptionList& options) {
    return answering().submit(file, queue, title, options);
}

std::optional<SpooledJob> LoadedPlumeoSystem::job(relayo::JobID id) { return answering().job(id); }

std::optional<SpooledJob> LoadedPlumeoSystem::cancel(relayo::JobID id, const std::string& queue) {
    return answering().cancel(id, queue);
}

}  // namespace plumeo
