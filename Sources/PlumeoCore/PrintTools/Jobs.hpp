#pragma once

#include "PlumeoCore/Conversation/JSONValue.hpp"
#include "PlumeoCore/PrintTools/PlumeoSystem.hpp"
#include "PlumeoCore/PrintTools/PrintLog.hpp"

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace plumeo {

// A job this system sent, as its print log holds it.
struct SentJob {
    relayo::JobID id = 0;
    PrintRecord record;
};

// Where a sent job stands, as get_job and cancel_job answer it.
struct JobStatus {
    enum class State { queued, printing, completed, cancelled, failed, unknown };

    long long jobId = 0;
    State state = State::unknown;
    std::optional<std::string> reason;  // why a job failed
    std::optional<std::string> note;    // a remark for the assistant
    std::string file;
    std::string printer;
    std::string queue;
    long long pages = 0;
    long long copies = 1;
    platform::Date sentAt;

    static std::string name(State state);
    JSONValue json() const;
    friend bool operator==(const JobStatus&, const JobStatus&) = default;
};

// Why a job tool gives no status, with the text the AI client reads.
struct JobRefusal {
    enum class Kind { notOnRecord, alreadyOver, notCancelled, printSystemSilent };

    Kind kind;
    long long jobId = 0;              // for notOnRecord
    std::optional<JobStatus> status;  // for alreadyOver and notCancelled

    std::string reply() const;
    friend bool operator==(const JobRefusal&, const JobRefusal&) = default;
};

using JobResult = std::variant<JobStatus, JobRefusal>;

// Tells about and cancels only the jobs this system sent itself: an id
// counts only when the print log holds a record of sending it, and a CUPS
// job counts as that job only when its title and creation time agree with
// the record.
struct JobDesk {
    std::shared_ptr<PlumeoSystem> system;
    PrintLog log;

    JobResult status(long long of) const;
    JobResult cancel(long long jobId) const;

private:
    std::variant<SentJob, JobRefusal> sentJob(long long id) const;
    JobStatus statusOf(const SentJob& sent, const std::optional<SpooledJob>& job) const;
};

}  // namespace plumeo
