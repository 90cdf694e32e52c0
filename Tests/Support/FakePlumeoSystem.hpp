#pragma once

#include "Platform/FileSystem.hpp"
#include "PlumeoCore/PrintTools/PlumeoSystem.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// A print system that answers from tables and keeps what it was given.
class FakePlumeoSystem final : public plumeo::PlumeoSystem {
public:
    struct Submission {
        std::filesystem::path file;
        std::string contents;  // the file's bytes when it was submitted
        // Where the file lives (a file without a name is shown in its
        // folder), and the bytes of storage it takes, when it was submitted.
        std::filesystem::path folder;
        std::uintmax_t allocated = 0;
        std::string queue;
        std::string title;
        relayo::PrintOptionList options;
    };

    std::optional<std::vector<relayo::CUPSQueue>> queues = std::vector<relayo::CUPSQueue>{};
    std::optional<std::string> defaultName;
    std::map<std::string, std::string> problems;
    std::map<std::string, bool> twoSided;
    int requests = 0;

    std::vector<Submission> submissions;
    relayo::JobID nextJob = 100;
    // Thrown by submit instead of taking the job, when set.
    std::exception_ptr submitError;

    // The jobs CUPS knows; cancel turns a job into what `cancelled` gives.
    std::map<relayo::JobID, plumeo::SpooledJob> jobs;
    std::function<std::optional<plumeo::SpooledJob>(const plumeo::SpooledJob&)> cancelled =
        [](const plumeo::SpooledJob& job) -> std::optional<plumeo::SpooledJob> {
        auto after = job;
        after.status.phase = relayo::QueuedJob::Phase::cancelled;
        return after;
    };
    bool silent = false;  // job and cancel throw as a silent scheduler does
    std::vector<relayo::JobID> cancelRequests;
    // Called as each request of the named kind ("installedQueues",
    // "defaultQueue", "printerProblem", "printsBothSides", "submit") begins:
    // what a test does meanwhile.
    std::function<void(std::string_view request)> during = [](std::string_view) {};

    std::optional<std::vector<relayo::CUPSQueue>> installedQueues() override {
        ++requests;
        during("installedQueues");
        return queues;
    }
    std::optional<std::string> defaultQueue() override {
        ++requests;
        during("defaultQueue");
        return defaultName;
    }
    std::optional<std::string> printerProblem(const std::string& queue) override {
        ++requests;
        during("printerProblem");
        const auto found = problems.find(queue);
        if (found == problems.end()) return std::nullopt;
        return found->second;
    }
    bool printsBothSides(const std::string& queue) override {
        ++requests;
        during("printsBothSides");
        return twoSided[queue];
    }
    relayo::JobID submit(const std::filesystem::path& file, const std::string& queue, const std::string& title,
                         const relayo::PrintOptionList& options) override {
        ++requests;
        during("submit");
        if (submitError) std::rethrow_exception(submitError);
        std::error_code ignored;
        struct stat status {};
        submissions.push_back({file, platform::readWholeFile(file).value_or("<unreadable>"),
                               std::filesystem::read_symlink(file, ignored).parent_path(),
                               ::stat(file.c_str(), &status) == 0 ? static_cast<std::uintmax_t>(status.st_blocks) * 512 : 0,
                               queue, title, options});
        return nextJob++;
    }
    std::optional<plumeo::SpooledJob> job(relayo::JobID id) override {
        ++requests;
        if (silent) throw relayo::CUPSUnavailable{};
        const auto found = jobs.find(id);
        if (found == jobs.end()) return std::nullopt;
        return found->second;
    }
    std::optional<plumeo::SpooledJob> cancel(relayo::JobID id, const std::string&) override {
        ++requests;
        if (silent) throw relayo::CUPSUnavailable{};
        cancelRequests.push_back(id);
        const auto found = jobs.find(id);
        if (found == jobs.end()) return std::nullopt;
        auto after = cancelled(found->second);
        if (after) {
            found->second = *after;
        } else {
            jobs.erase(found);
        }
        return after;
    }
};

}  // namespace testing_support
