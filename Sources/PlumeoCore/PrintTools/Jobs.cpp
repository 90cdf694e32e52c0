/*
 * Answers where a print job stands and cancels it, for jobs that the print log has on record. An
 * id is first looked up in the log, then the scheduler is asked for the job under that id, and its
 * answer counts only if it agrees with the record. Record and job together become a status, which
 * goes out as JSON, while a refusal goes out as a sentence. Cancelling takes the same path first,
 * and asks the scheduler to cancel only a job that is still queued or printing.
 */
#include "PlumeoCore/PrintTools/Jobs.hpp"

#include "PlumeoCore/Conversation/Tool.hpp"

#include <limits>

namespace plumeo {

namespace {

using relayo::QueuedJob;

// The print log keeps records this many days, which is what the tools can
// tell about.
const std::string keptDays = std::to_string(PrintLog::kept.count() / 86400);

// Compares title and creation time because an id alone does not prove that the job is the recorded
// one. The job may be created from 300 seconds before the record's time to 2 seconds after it,
// both ends included. With a record at 12:05:00, a job created at 12:00:00 gives -300 and matches,
// while one created at 12:05:03 gives 3 and does not.
bool matches(const SpooledJob& job, const PrintRecord& record) {
    const auto difference = job.created - record.time;
    return job.title == record.file && difference >= std::chrono::seconds(-300) &&
           difference <= std::chrono::seconds(2);
}

// The CUPS job that is the record's; nothing when CUPS no longer has the job
// or holds another job under its id. Throws when the scheduler is silent.
std::optional<SpooledJob> jobOfRecord(PlumeoSystem& system, const SentJob& sent) {
    auto job = system.job(sent.id);
    if (job && !matches(*job, sent.record)) job.reset();
    return job;
}

struct JobArguments {
    long long jobId = 0;

    // The reader notes a missing or unfit argument instead of stopping, so the struct is built
    // first and handed out only when fits() agrees.
    static std::optional<JobArguments> decode(const JSONValue& json) {
        ArgumentReader reader(json);
        JobArguments arguments{reader.requiredInteger("jobId")};
        return reader.fits() ? std::optional(arguments) : std::nullopt;
    }
};

// Shared by both job tools. The property name must stay the one that JobArguments::decode reads.
JSONValue jobSchema() {
    return JSONValue::object({
        {"type", "object"},
        {"properties", JSONValue::object({{"jobId", JSONValue::object({{"type", "integer"},
                                                                      {"description", "The jobId from print_pdf."}})}})},
        {"required", JSONValue::array({"jobId"})},
    });
}

// A refusal is sent as plain text with the reply's flag set, a status as JSON without it.
ToolReply replyOf(const JobResult& result) {
    if (const auto* refused = std::get_if<JobRefusal>(&result)) return ToolReply{refused->reply(), true};
    return ToolReply::json(std::get<JobStatus>(result).json());
}

}  // namespace

std::string JobStatus::name(State state) {
    switch (state) {
        case State::queued: return "queued";
        case State::printing: return "printing";
        case State::completed: return "completed";
        case State::cancelled: return "cancelled";
        case State::failed: return "failed";
        case State::unknown: return "unknown";
    }
    // Reached only when the value is none of the enumerators.
    return {};
}

JSONValue JobStatus::json() const {
    JSONValue::Object members{
        {"jobId", jobId}, {"state", name(state)}, {"file", file},     {"printer", printer},
        {"queue", queue}, {"pages", pages},       {"copies", copies}, {"sentAt", platform::iso8601(sentAt)},
    };
    // Without a reason or note the key is left out altogether, not written as null.
    if (reason) members["reason"] = *reason;
    if (note) members["note"] = *note;
    return members;
}

// The kinds alreadyOver and notCancelled read the status without testing it, so whoever builds
// such a refusal must fill it in.
std::string JobRefusal::reply() const {
    switch (kind) {
        case Kind::notOnRecord:
            return "Pelmora Plumeo has no job " + std::to_string(jobId) +
                   " on record. It tells about and cancels only the jobs it sent itself in the last " + keptDays +
                   " days, never a job from another app.";
        case Kind::alreadyOver:
            // The general sentence below would read "is already unknown" for this state.
            if (status->state == JobStatus::State::unknown) {
                return "The print system no longer keeps job " + std::to_string(status->jobId) +
                       ", so there is nothing to cancel.";
            }
            return "Job " + std::to_string(status->jobId) + " is already " + JobStatus::name(status->state) +
                   ", so there is nothing to cancel.";
        case Kind::notCancelled:
            return "The print system did not cancel job " + std::to_string(status->jobId) + ": it is still " +
                   JobStatus::name(status->state) + ". Check it again with get_job.";
        case Kind::printSystemSilent:
            return "The print system did not answer. Try again in a moment.";
    }
    return {};
}

std::variant<SentJob, JobRefusal> JobDesk::sentJob(long long id) const {
    // Numbers outside CUPS's job ids are never a job of ours.
    if (id >= 1 && id <= std::numeric_limits<relayo::JobID>::max()) {
        // The range test above makes this narrowing cast lossless.
        if (auto record = log.newestOfJob(id)) return SentJob{static_cast<relayo::JobID>(id), std::move(*record)};
    }
    // An id out of range, such as 0, gets the same answer as one that the log does not hold.
    return JobRefusal{JobRefusal::Kind::notOnRecord, id, std::nullopt};
}

JobStatus JobDesk::statusOf(const SentJob& sent, const std::optional<SpooledJob>& job) const {
    const PrintRecord& record = sent.record;
    // Filled by position, so the order must follow the members of JobStatus; the two empty values
    // are reason and note.
    JobStatus status{sent.id,     JobStatus::State::unknown, std::nullopt, std::nullopt, record.file,
                     record.printer, record.queue, record.pages, record.copies, record.time};
    using State = JobStatus::State;

    // With no job to ask about, the log is the only source, and the one ending taken from it is a
    // cancellation.
    if (!job) {
        if (record.result.kind == PrintRecord::Outcome::Kind::cancelledAfterSending) {
            status.state = State::cancelled;
        } else {
            status.state = State::unknown;
            status.note = "The print system no longer keeps this job, so how it ended is not known.";
        }
        return status;
    }
    const auto& queued = job->status;
    switch (queued.phase) {
        case QueuedJob::Phase::completed:
            status.state = State::completed;
            status.note = "The print system reports the job done. That does not tell whether the paper came out right.";
            return status;
        case QueuedJob::Phase::cancelled:
            status.state = State::cancelled;
            return status;
        case QueuedJob::Phase::aborted:
            status.state = State::failed;
            status.reason = queued.printerMessage.value_or("The print system stopped the job and gave no reason.");
            return status;
        case QueuedJob::Phase::waiting:
        case QueuedJob::Phase::stopped:
        case QueuedJob::Phase::printing: {
            // A waiting job and a stopped one both count as queued, so both can still be
            // cancelled.
            status.state = queued.phase == QueuedJob::Phase::printing ? State::printing : State::queued;
            auto problem = system->printerProblem(record.queue);
            // A problem with the printer goes before the job's own message; with neither, the note
            // stays empty.
            status.note = problem ? problem : queued.printerMessage;
            return status;
        }
    }
    return status;
}

JobResult JobDesk::status(long long of) const {
    auto found = sentJob(of);
    if (auto* refused = std::get_if<JobRefusal>(&found)) return std::move(*refused);
    const auto& sent = std::get<SentJob>(found);

    std::optional<SpooledJob> job;
    try {
        job = jobOfRecord(*system, sent);
    } catch (const std::exception&) {
        return JobRefusal{JobRefusal::Kind::printSystemSilent, of, std::nullopt};
    }
    return statusOf(sent, job);
}

JobResult JobDesk::cancel(long long jobId) const {
    // The log is read once: the record that the status comes from is the one
    // whose job is cancelled, whatever other programs write meanwhile.
    auto found = sentJob(jobId);
    if (auto* refused = std::get_if<JobRefusal>(&found)) return std::move(*refused);
    const auto& sent = std::get<SentJob>(found);
    const auto silent = JobRefusal{JobRefusal::Kind::printSystemSilent, jobId, std::nullopt};

    std::optional<SpooledJob> job;
    try {
        job = jobOfRecord(*system, sent);
    } catch (const std::exception&) {
        return silent;
    }
    const auto before = statusOf(sent, job);
    using State = JobStatus::State;
    // The unknown state is refused here too, so no cancel request goes out for a job that the
    // scheduler no longer has or whose id now belongs to another job.
    if (before.state != State::queued && before.state != State::printing) {
        return JobRefusal{JobRefusal::Kind::alreadyOver, jobId, before};
    }

    try {
        job = system->cancel(sent.id, sent.record.queue);
    } catch (const std::exception&) {
        // Returning here leaves the log unmarked, since nothing has confirmed the cancellation.
        return silent;
    }
    // The job may have moved on since the first look. If it was printing then and is completed
    // now, the refusal is alreadyOver; if it is still printing, notCancelled. A job that is gone,
    // or no longer matches the record, counts as cancelled.
    if (job && matches(*job, sent.record) && job->status.phase != relayo::QueuedJob::Phase::cancelled) {
        const auto after = statusOf(sent, job);
        const bool stillGoing = after.state == State::queued || after.state == State::printing;
        return JobRefusal{stillGoing ? JobRefusal::Kind::notCancelled : JobRefusal::Kind::alreadyOver, jobId, after};
    }

    try {
        log.markCancelled(jobId);
    } catch (const std::exception&) {
        // The job is cancelled all the same; only the log does not say so.
    }
    // The earlier status supplies file, printer and counts. Its note may tell of a printer
    // problem, which no longer matters once the job is cancelled.
    JobStatus cancelled = before;
    cancelled.state = State::cancelled;
    cancelled.reason.reset();
    cancelled.note.reset();
    return cancelled;
}

// The desk moves into the handler, whose shared pointer keeps the print system alive as long as
// the tool exists.
Tool Tool::getJob(JobDesk at) {
    return Tool::make<JobArguments>(
        ToolName::getJob,
        "Tell where a print job stands: queued, printing, completed, cancelled or failed, with the reason the print "
        "system gives when it failed. Only jobs sent with print_pdf in the last " +
            keptDays +
            " days, from any AI app on this computer; jobs from other apps cannot be seen. \"completed\" means the "
            "print system reports the job done; it does not tell whether the paper came out right.",
        ToolEffect::readOnly, jobSchema(),
        [desk = std::move(at)](const JobArguments& arguments, const ToolContext&) {
            return replyOf(desk.status(arguments.jobId));
        });
}

Tool Tool::cancelJob(JobDesk at) {
    return Tool::make<JobArguments>(
        ToolName::cancelJob,
        "Cancel a print job that has not finished printing. Only a job sent with print_pdf; a job from another app "
        "cannot be cancelled. Pages already printed stay printed.",
        ToolEffect::cancels, jobSchema(),
        [desk = std::move(at)](const JobArguments& arguments, const ToolContext&) {
            return replyOf(desk.cancel(arguments.jobId));
        });
}

}  // namespace plumeo
