// The steps of one label job: claim, submit, watch and report.

#include "RelayoCore/Jobs/JobRunner.hpp"

#include "RelayoCore/API/ServerError.hpp"
#include "RelayoCore/Printing/PrintOptions.hpp"
#include "RelayoCore/Runtime/Perform.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/SystemLog.hpp"
#include "Platform/Unicode.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <utility>

namespace relayo {

namespace {

using Phase = JobRecord::Phase;

// Only errors of the kind Other carry a free code here; those with a kind of their own do not
// match, whatever their code.
bool isOtherWithCode(const ServerError& error, std::string_view code) {
    const auto* other = std::get_if<ServerError::Other>(&error.reason);
    return other != nullptr && other->code == code;
}

std::string messageOf(const ServerError& error) {
    const auto* other = std::get_if<ServerError::Other>(&error.reason);
    return other != nullptr && other->message ? *other->message : "no message";
}

// What a refused claim means for the job; rethrows what is to be tried
// again.
Phase claimRefused(const std::exception_ptr& failure, const std::string& id, std::set<std::string>& refusedClaims) {
    // Whatever leaves this function uncaught reaches step, which keeps the job in claiming; its
    // follow task claims again after the retry delay, 5 seconds by default.
    try {
        std::rethrow_exception(failure);
    } catch (const ServerError& error) {
        if (const auto* unavailable = std::get_if<ServerError::JobUnavailable>(&error.reason)) {
            if (unavailable->code == ServerError::Code::jobClaimedByOtherProcess)
                platform::writeToSystemLog("Pelmora Relayo: " + id +
                                           " was claimed by another copy of the app or before a restart; not "
                                           "printing it here");
            // Dropped, not finished: the job is not ours, so no result may be sent for it. If the
            // server offers it again, receive takes it again.
            return JobRecord::Dropped{};
        }
        if (isOtherWithCode(error, "invalid_body") || isOtherWithCode(error, "payload_too_large")) {
            platform::writeToSystemLog("Pelmora Relayo: the server refused the claim of " + id + " as malformed (" +
                                       messageOf(error) + "); not printing it");
            // Without this entry the dropped job would be taken again at the next offer and
            // refused again. The set lives in memory only, so a new runner may try the claim once
            // more.
            refusedClaims.insert(id);
            return JobRecord::Dropped{};
        }
        throw;
    } catch (const AgentKeyError& error) {
        if (error.kind == AgentKeyError::Kind::notPaired) return JobRecord::Dropped{};
        throw;
    }
}

// A job whose label the server no longer gives is not printed here.
Phase pdfRefused(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ServerError& error) {
        // Other failures pass through, so the job stays claimed and the label is fetched again
        // later.
        if (std::holds_alternative<ServerError::JobUnavailable>(error.reason)) return JobRecord::Dropped{};
        throw;
    }
}

// What a refused report means; rethrows what is to be sent again.
Phase reportRefused(const std::exception_ptr& failure, const std::string& id, const JobResult& result) {
    try {
        std::rethrow_exception(failure);
    } catch (const ServerError& error) {
        if (isOtherWithCode(error, "invalid_body")) {
            platform::writeToSystemLog("Pelmora Relayo: the server refused the result of " + id + " as malformed (" +
                                       messageOf(error) + "); not sending it again");
            // Marked as reported to settle the job: the same bytes would be refused each time, and
            // the follow task would send them every few seconds until the job is old.
            return JobRecord::Reported{result};
        }
        if (std::holds_alternative<ServerError::JobUnavailable>(error.reason)) return JobRecord::Reported{result};
        throw;
    }
}

// With no CUPS job recorded, stepOrThrow has nothing to cancel and goes straight to the report.
Phase failedWithoutCUPSJob(std::string message) {
    return JobRecord::Finished{JobResult::failed(std::move(message)), std::nullopt};
}

// Writes the label where only this user can read it: labels carry
// customers' names and addresses. The folder is made private, also when it
// was there before; the file is written aside with that mode and then takes
// its name.
void writeSpoolFile(const std::filesystem::path& folder, const std::filesystem::path& file, const std::string& bytes) {
    platform::createFolders(folder, 0700);
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) throw std::system_error(errno, std::generic_category(), folder.string());
    // The mask drops the file type and keeps the mode bits: a folder with st_mode 040755 gives
    // 0755, which is not 0700, so it is changed. A failure throws before any label is written.
    if ((status.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(), folder.string());
    platform::replaceFile(file, bytes, 0600);
}

// Removes the spool file when the submission ends, however it ends.
struct SpoolFileRemoval {
    // Lives in the coroutine frame of submit, so the file stays through its suspensions, while a
    // worker measures or submits it, and goes when the coroutine returns or throws.
    std::filesystem::path file;
    ~SpoolFileRemoval() { ::unlink(file.c_str()); }
};

}  // namespace

Task<Phase> JobRunner::step(JobRecord record) {
    // Keeps the runner alive while the step is suspended, also for a caller that does not hold it.
    const auto self = shared_from_this();
    std::optional<Phase> next;
    try {
        // Gets a copy, so record.phase is still intact as the answer when the step throws.
        auto moving = stepOrThrow(record);
        next = co_await moving;
    } catch (...) {
        // Tried again by the job's follow task.
    }
    co_return next ? std::move(*next) : record.phase;
}

Task<Phase> JobRunner::stepOrThrow(JobRecord record) {
    if (std::holds_alternative<JobRecord::Claiming>(record.phase)) {
        // Nothing has been claimed or printed yet, so an old job can go without telling the
        // server.
        if (isOld(record)) co_return JobRecord::Dropped{};
        auto claiming = claim(record);
        co_return co_await claiming;
    }
    if (std::holds_alternative<JobRecord::Claimed>(record.phase)) {
        // A job that reached CUPS before a restart is watched, not printed
        // twice.
        auto finding = submittedJob(record);
        // The true time of submission is lost, so the time of receipt stands in and the start
        // deadline counts from there. A job received at 12:00 and found at 12:12 has waited 720
        // seconds, past the default 600: unless it is printing without a problem, the next look
        // gives it up.
        if (const std::optional<JobID> found = co_await finding)
            co_return JobRecord::Submitted{*found, record.receivedAt};
        // Checked only after the search, since an old job that is already in CUPS must be watched,
        // not dropped. If the search throws, the job stays claimed and nothing is submitted until
        // a search has answered.
        if (isOld(record)) co_return JobRecord::Dropped{};
        auto submitting = submit(record);
        co_return co_await submitting;
    }
    // Age is not checked here: a submitted job is followed until CUPS ends it or the start
    // deadline passes.
    if (const auto* submitted = std::get_if<JobRecord::Submitted>(&record.phase)) {
        auto watching = watch(record, submitted->cupsJob, submitted->at);
        co_return co_await watching;
    }
    if (const auto* finished = std::get_if<JobRecord::Finished>(&record.phase)) {
        // A failed job must not print after all once the store has heard
        // of its failure.
        if (finished->result.kind == JobResult::Kind::failed && finished->cupsJob) {
            // Comes before the age check, so even a job too old to report is first cancelled.
            // While the cancelling fails, the phase stays finished, the store hears nothing, and
            // the next step tries again.
            auto cancelling = cancelInCUPS(*finished->cupsJob, record.queue);
            if (!co_await cancelling) co_return record.phase;
        }
        // Past the server's window the result is not sent; the phase only settles the record.
        if (isOld(record)) co_return JobRecord::Reported{finished->result};
        auto reporting = report(finished->result, record);
        co_return co_await reporting;
    }
    // Reached for settled phases, which have no next step.
    co_return record.phase;
}

Task<Phase> JobRunner::claim(JobRecord record) {
    // Fresh: taken from a poll answer by this runner and not tried before.
    const bool fresh = freshOffers_.erase(record.id) > 0;
    std::optional<RelayoAPI::Claim> answer;
    std::exception_ptr failure;
    try {
        auto body = [api = api_, id = record.id, nonce = claimNonce_](DeviceKey key) {
            return perform(api, api.claim(id, nonce, key));
        };
        auto call = agent_->authorized(body);
        answer = co_await call;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return claimRefused(failure, record.id, refusedClaims_);
    // The first try uses up the freshness even when it fails. Say its answer is lost: the job
    // stays claiming, the next try hears "already claimed" with fresh false, and the job goes on
    // to claimed. The same answer on a first try means that someone else holds it.
    if (*answer == RelayoAPI::Claim::alreadyClaimed && fresh) {
        platform::writeToSystemLog("Pelmora Relayo: " + record.id +
                                   " was claimed by another copy of the app with this pairing; not printing it here");
        co_return JobRecord::Dropped{};
    }
    // Already claimed by this copy before a restart, or by an earlier
    // attempt whose answer was lost.
    co_return JobRecord::Claimed{};
}

Task<std::optional<JobID>> JobRunner::submittedJob(JobRecord record) {
    // The worker gets copies of all it needs, as it runs off the main context. The brackets match
    // those of JobRecord::cupsTitle.
    auto finding = offload(workers_, [printSystem = printSystem_, queue = record.queue, id = record.id] {
        return printSystem->findJob(queue, "[" + id + "]");
    });
    co_return co_await finding;
}

Task<Phase> JobRunner::submit(JobRecord record) {
    // Fetches the label, saves it, plans the options and hands it to CUPS. An exception that gets
    // out leaves the job claimed, and the next step searches CUPS before submitting again, so a
    // job that got in although the call failed is found, not printed twice.
    std::optional<std::string> bytes;
    std::exception_ptr failure;
    try {
        auto body = [api = api_, id = record.id](DeviceKey key) { return perform(api, api.pdf(id, key)); };
        auto call = agent_->authorized(body);
        bytes = co_await call;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return pdfRefused(failure);

    // isOwnSpoolFile knows labels by this form of name; with another one, files left by a crash
    // would stay in the spool.
    const std::filesystem::path file = spool_ / (record.id + ".pdf");
    // A label that cannot be saved fails the job at once instead of being tried again, so the
    // store learns the reason.
    try {
        writeSpoolFile(spool_, file, *bytes);
    } catch (const std::system_error& error) {
        co_return failedWithoutCUPSJob("The label could not be saved on this computer: " +
                                       platform::repairedUTF8(error.code().message()));
    }
    const SpoolFileRemoval removal{file};

    auto lookingUp = offload(workers_, [printSystem = printSystem_, name = record.queue] {
        return printSystem->queue(name);
    });
    const std::optional<CUPSQueue> queue = co_await lookingUp;

    // Only a paper that is not named may depend on the label's own page.
    std::optional<PageSize> pageSize;
    if (record.paper.kind != PaperChoice::Kind::named) {
        auto measuring = offload(workers_, [file] { return pdfPageSize(file); });
        pageSize = co_await measuring;
    }

    auto plan = print_options::plan(record.paper, pageSize, queue, record.printerName);
    // A refusal comes before anything is in CUPS, so the job fails with the planner's message and
    // nothing to cancel.
    if (const auto* refusal = std::get_if<JobFailure>(&plan)) co_return failedWithoutCUPSJob(refusal->message);

    std::optional<JobID> cupsJob;
    std::optional<std::string> refusal;
    try {
        auto submitting = offload(workers_, [printSystem = printSystem_, file, queue = record.queue,
                                             title = record.cupsTitle(),
                                             options = std::get<PrintOptionList>(plan)] {
            return printSystem->submit(file, queue, title, options);
        });
        cupsJob = co_await submitting;
    } catch (const PrintSubmitError& error) {
        // Anything else (CUPS not answering) is tried again, the label
        // fetched anew.
        refusal = error.message;
    }
    // CUPS turned the job down, and trying again is not expected to help, so its message becomes
    // the result.
    if (refusal) co_return failedWithoutCUPSJob(platform::repairedUTF8(*refusal));
    // The start deadline counts from this moment, after CUPS took the job, not from the download.
    co_return JobRecord::Submitted{*cupsJob, now_()};
}

Task<Phase> JobRunner::watch(JobRecord record, JobID cupsJob, platform::Date since) {
    auto reading = offload(workers_, [printSystem = printSystem_, cupsJob] { return printSystem->job(cupsJob); });
    const std::optional<QueuedJob> job = co_await reading;
    // Recorded without the CUPS job, so the next step does not try to cancel one that is gone.
    // Whether the label printed is unknown, hence the advice to check.
    if (!job) {
        co_return failedWithoutCUPSJob(
            "The print system no longer has this print job. Check the printer before printing again.");
    }

    std::optional<std::string> printerMessage;
    // The text can end up in the journal, and nlohmann/json by default throws when it writes a
    // string that is not valid UTF-8.
    if (job->printerMessage) printerMessage = platform::repairedUTF8(*job->printerMessage);
    // Holding record by reference works because the lambda is used only inside this coroutine,
    // whose frame keeps the record; the worker's own lambda copies the queue.
    auto lookingAtPrinter = [this, &record]() {
        return offload(workers_, [printSystem = printSystem_, queue = record.queue] {
            auto problem = printSystem->printerProblem(queue);
            if (problem) problem->text = platform::repairedUTF8(problem->text);
            return problem;
        });
    };

    // Completed, cancelled and aborted end the job here. The others leave the switch for the
    // printer check and the deadline below.
    switch (job->phase) {
        case QueuedJob::Phase::completed: co_return JobRecord::Finished{JobResult::done(), cupsJob};
        case QueuedJob::Phase::cancelled:
            co_return JobRecord::Finished{
                JobResult::failed(printerMessage.value_or("The print job was cancelled in the print system.")), cupsJob};
        case QueuedJob::Phase::aborted: {
            auto looking = lookingAtPrinter();
            const std::optional<PrinterProblem> problem = co_await looking;
            // The job's own message comes first, then the queue's present problem, then a fixed
            // sentence.
            std::string message = printerMessage ? *printerMessage
                                  : problem      ? problem->text
                                                 : "The printer driver reported an error.";
            co_return JobRecord::Finished{JobResult::failed(std::move(message)), cupsJob};
        }
        case QueuedJob::Phase::waiting:
        case QueuedJob::Phase::stopped:
        case QueuedJob::Phase::printing: break;
    }

    auto looking = lookingAtPrinter();
    std::optional<PrinterProblem> problem = co_await looking;
    // When the queue shows no problem, the job's own message may still describe one.
    if (!problem) problem = describePrinterProblem(false, {}, printerMessage);
    const platform::Date now = now_();
    // Told on every look, also when there is no problem, so that the end of a condition is noticed
    // as well as its start.
    conditions_.observe(problem ? std::optional(problem->condition) : std::nullopt, record.id, now);

    const double waited = std::chrono::duration<double>(now - since).count();
    // With the default 600 seconds and a submission at 12:00:00, a look at 12:09:59 lets the job
    // wait and one at 12:10:00 gives it up. A job that is printing without a problem may take
    // longer; one that is printing with a problem may not.
    if (waited >= timing_.startDeadline && (job->phase != QueuedJob::Phase::printing || problem)) {
        // Cancelled in CUPS by the next step, before the store hears of it.
        std::string message = problem ? problem->text : "The printer didn’t start printing.";
        // The division gives 10 for the default 600 seconds; the cast cuts off part minutes, so 90
        // seconds would read as 1.
        message += " The job waited " + std::to_string(static_cast<long long>(timing_.startDeadline / 60)) +
                   " minutes without printing, so it was cancelled.";
        co_return JobRecord::Finished{JobResult::failed(std::move(message)), cupsJob};
    }
    // Unchanged, which makes the follow task look again after checkInterval.
    co_return record.phase;
}

Task<Phase> JobRunner::report(JobResult result, JobRecord of) {
    std::exception_ptr failure;
    try {
        auto body = [api = api_, result, id = of.id](DeviceKey key) { return perform(api, api.report(result, id, key)); };
        auto call = agent_->authorized(body);
        co_await call;
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure that reportRefused does not settle is thrown on, so the record stays finished and
    // the same result is sent again later, also after a restart, until the job is old.
    if (failure) co_return reportRefused(failure, of.id, result);
    co_return JobRecord::Reported{result};
}

// False, like an exception, makes stepOrThrow hold the report back, so true may be returned only
// when the job can no longer print.
Task<bool> JobRunner::cancelInCUPS(JobID cupsJob, std::string queue) {
    auto cancelling = offload(workers_, [printSystem = printSystem_, cupsJob, queue] {
        return printSystem->cancel(cupsJob, queue);
    });
    co_return co_await cancelling;
}

}  // namespace relayo
