/*
 * Drives label jobs from the server's offer to a settled record. The poll loop hands offers to
 * receive, which journals each new one and starts a follow task; that task calls step again and
 * again and saves each new phase. The journal is the state they share: a follow task reads its
 * record from it afresh on every round, so a restart picks up at the last saved phase. Loops end
 * by looking for cancellation at their head, because pause swallows it.
 */
#include "RelayoCore/Jobs/JobRunner.hpp"

#include "RelayoCore/API/ServerError.hpp"
#include "RelayoCore/Runtime/Cancelled.hpp"
#include "RelayoCore/Runtime/Perform.hpp"
#include "RelayoCore/Support/SupportLogSubmission.hpp"

#include "Platform/OwnedDescriptor.hpp"
#include "Platform/SystemLog.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

namespace relayo {

namespace {

// Sends one job's printer condition through the agent's key.
Task<> sendCondition(std::shared_ptr<Agent> agent, RelayoAPI api, std::optional<PrinterCondition> condition,
                     std::string job) {
    auto body = [api, condition, job](DeviceKey key) {
        return perform(api, api.reportPrinterCondition(condition, job, key));
    };
    auto call = agent->authorized(body);
    co_await call;
}

// Characters are taken as unsigned because std::toupper is undefined for negative values.
std::string upperCaseText(const UUID& uuid) {
    std::string text = lowerCaseText(uuid);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char character) { return static_cast<char>(std::toupper(character)); });
    return text;
}

// A spool file of ours: a job's label ("<job id>.pdf"), or the temporary
// file it is written to before it takes that name (".<job id>.pdf." and
// twelve letters or digits).
bool isOwnSpoolFile(std::string_view name) {
    constexpr std::string_view extension = ".pdf";
    constexpr std::size_t idLength = 40;
    // A label's name has 40 + 4 = 44 characters, its temporary file's 1 + 40 + 4 + 1 + 12 = 58.
    // Checking the length first keeps the substr calls below within the name.
    if (name.size() == idLength + extension.size())
        return name.ends_with(extension) && JobOffer::isJobId(name.substr(0, idLength));
    if (name.size() != 1 + idLength + extension.size() + 1 + 12 || !name.starts_with('.')) return false;
    const std::string_view rest = name.substr(1 + idLength);
    return JobOffer::isJobId(name.substr(1, idLength)) && rest.starts_with(".pdf.") &&
           std::all_of(rest.begin() + 5, rest.end(), [](unsigned char character) { return std::isalnum(character); });
}

// Whether the poll's failure asks for the longer pauses.
BootClock::duration pauseAfterPollFailure(const std::exception_ptr& failure, const JobRunnerTiming& timing) {
    // Rethrowing is how the stored failure's type is found out. By default an inactive or outdated
    // agent waits 60 seconds, other failures 5.
    try {
        std::rethrow_exception(failure);
    } catch (const ServerError& error) {
        if (std::holds_alternative<ServerError::OstrelInactive>(error.reason) ||
            std::holds_alternative<ServerError::UpdateRequired>(error.reason))
            return timing.refusedDelay;
        if (std::holds_alternative<ServerError::PollReplaced>(error.reason)) return timing.pollReplacedDelay;
        return timing.retryDelay;
    } catch (...) {
        return timing.retryDelay;
    }
}

}  // namespace

// The members are set in the order the class declares them: the context, clock and workers come
// from agent_, as the parameter has been moved from by then, and conditions_ needs timing_,
// context_ and clock_ ready. Its callback holds copies of the agent and the API, not the runner.
JobRunner::JobRunner(std::shared_ptr<Agent> agent, RelayoAPI api, std::shared_ptr<PrintSystem> printSystem,
                     JobJournal& journal, std::filesystem::path spool, Timing timing, platform::Clock now)
    : agent_(std::move(agent)),
      api_(std::move(api)),
      printSystem_(std::move(printSystem)),
      journal_(journal),
      spool_(std::move(spool)),
      timing_(timing),
      now_(std::move(now)),
      context_(agent_->context()),
      clock_(agent_->clock()),
      workers_(agent_->workers()),
      conditions_(
          timing_,
          [agent = agent_, api = api_](std::optional<PrinterCondition> condition, std::string job) {
              return sendCondition(agent, api, condition, std::move(job));
          },
          context_, clock_),
      claimNonce_(upperCaseText(randomUUID())) {}

Task<> JobRunner::run() { return pollLoop(shared_from_this()); }

Task<> JobRunner::pollLoop(std::shared_ptr<JobRunner> self) {
    JobRunner& runner = *self;
    // Runs before the first poll, so journaled jobs are in running_ before new offers arrive.
    runner.resume();
    for (;;) {
        if (co_await isCancelled()) {
            // Each task removes its own entry when it ends, on a later turn.
            for (const auto& [id, task] : runner.running_) task.cancel();
            co_return;
        }
        // Stopping only flips the flag. A poll already open goes on, and receive then turns its
        // offers away unjournaled and unclaimed.
        if (!runner.takingJobs_) {
            auto pause = runner.pause(runner.timing_.checkInterval);
            co_await pause;
            continue;
        }
        BootClock::duration pauseAfter = BootClock::duration::zero();
        try {
            const RelayoAPI api = runner.api_;
            // How long the server is asked to hold the poll while it has
            // nothing to offer.
            auto body = [api](DeviceKey key) { return perform(api, api.jobs(key, 25)); };
            auto poll = runner.agent_->authorized(body);
            const JobOffers answer = co_await poll;
            runner.agent_->dispatchAnswered();
            if (answer.unreadable > 0)
                platform::writeToSystemLog("Pelmora Relayo: skipped " + std::to_string(answer.unreadable) +
                                           " job(s) this version can't read; not printing them");
            // An answer with offers none of which was taken would likely come straight back, so
            // the loop waits 2 seconds by default instead of asking in a tight circle. After an
            // empty answer it polls again at once.
            if (!answer.isEmpty() && runner.receive(answer.offers) == 0)
                pauseAfter = runner.timing_.repeatOfferDelay;
        } catch (...) {
            // A cancellation lands here too; it ends the loop at its head once the pause returns.
            pauseAfter = pauseAfterPollFailure(std::current_exception(), runner.timing_);
        }
        if (pauseAfter > BootClock::duration::zero()) {
            auto pause = runner.pause(pauseAfter);
            co_await pause;
        }
    }
}

Task<> JobRunner::finishTakenJobs() {
    // Keeps the runner alive while this task sleeps.
    const auto self = shared_from_this();
    takingJobs_ = false;
    while (isPrinting() && !co_await isCancelled()) {
        auto pause = this->pause(timing_.checkInterval);
        co_await pause;
    }
}

bool JobRunner::isPrinting() const {
    // Jobs past the server's window do not count, so one that cannot be settled holds up
    // finishTakenJobs for at most 2100 seconds from its receipt by default.
    return std::any_of(journal_.records().begin(), journal_.records().end(), [this](const auto& entry) {
        return !entry.second.isSettled() && !isOld(entry.second);
    });
}

std::vector<std::string> JobRunner::followedJobs() const {
    std::vector<std::string> ids;
    for (const auto& [id, task] : running_) ids.push_back(id);
    return ids;
}

void JobRunner::resume() {
    // Must come before the first follow task: a submission under way keeps its label in this
    // folder, and the cleaning would remove it.
    cleanSpool();
    for (const auto& [id, record] : journal_.records()) {
        if (record.isSettled()) continue;
        // Only submitted jobs have a printer to watch; the others have nothing in CUPS yet or are
        // done with it.
        if (std::holds_alternative<JobRecord::Submitted>(record.phase)) conditions_.watchAfterRestart(id);
        follow(id);
    }
}

std::size_t JobRunner::receive(const std::vector<JobOffer>& offers) {
    if (!takingJobs_) return 0;
    std::size_t taken = 0;
    for (const auto& offer : offers) {
        // The id goes into a file name and server routes, so its form is checked before anything
        // is stored. A refused claim is skipped here because its record is dropped, which alone
        // would let the job in again.
        if (!JobOffer::isJobId(offer.id) || refusedClaims_.contains(offer.id)) continue;
        // A dropped job offered again is taken again.
        if (const auto journaled = journal_.records().find(offer.id);
            journaled != journal_.records().end() &&
            !std::holds_alternative<JobRecord::Dropped>(journaled->second.phase))
            continue;
        // Saved before the follow task exists, since that task ends at once when it finds no
        // record. An id listed twice in one answer is skipped the second time, as it is then
        // journaled as claiming.
        journal_.save(JobRecord(offer, now_()));
        freshOffers_.insert(offer.id);
        follow(offer.id);
        ++taken;
    }
    return taken;
}

void JobRunner::follow(const std::string& id) {
    // At most one task for a job: two would both step it and could submit the label twice.
    if (running_.contains(id)) return;
    // The task starts on a later turn, so its entry is there before it can
    // end and remove it.
    running_.emplace(id, spawn(context_, followLoop(shared_from_this(), id)));
}

Task<> JobRunner::followLoop(std::shared_ptr<JobRunner> self, std::string id) {
    JobRunner& runner = *self;
    for (;;) {
        const auto journaled = runner.journal_.records().find(id);
        if (journaled == runner.journal_.records().end() || journaled->second.isSettled() || co_await isCancelled())
            break;
        // A copy, because the step suspends and other jobs' tasks run meanwhile.
        JobRecord record = journaled->second;
        auto step = runner.step(record);
        JobRecord::Phase next = co_await step;
        // An unchanged phase means still waiting or a failed try, so the loop pauses: by default 2
        // seconds for a submitted job, 5 otherwise. A changed phase is saved and the next step
        // follows without a pause.
        if (next == record.phase) {
            auto pause = runner.pause(std::holds_alternative<JobRecord::Submitted>(record.phase)
                                          ? runner.timing_.checkInterval
                                          : runner.timing_.retryDelay);
            co_await pause;
            continue;
        }
        record.phase = std::move(next);
        if (record.isSettled()) record.settledAt = runner.now_();
        // Saved before the next step acts on it, so that a restart does not repeat the step just
        // done.
        runner.journal_.save(record);
        if (std::holds_alternative<JobRecord::Finished>(record.phase)) runner.conditions_.remove(id);
    }
    // Also reached on cancellation, where the record stays unsettled in the journal and the next
    // run resumes it.
    runner.conditions_.remove(id);
    runner.running_.erase(id);
}

Task<> JobRunner::pause(BootClock::duration duration) {
    try {
        auto sleep = clock_.sleep(clock_.now() + duration);
        co_await sleep;
    } catch (const Cancelled&) {
        // The caller's next look at the cancellation ends its loop.
    }
}

double JobRunner::ageOf(const JobRecord& record) const {
    return std::chrono::duration<double>(now_() - record.receivedAt).count();
}

// By default a job is old from exactly 2100 seconds, 35 minutes. Setting the wall clock back makes
// jobs younger again.
bool JobRunner::isOld(const JobRecord& record) const { return ageOf(record) >= timing_.serverWindow; }

void JobRunner::cleanSpool() const {
    // The folder is the host's choice and may hold more than labels: only
    // what this runner itself put there goes.
    platform::OwnedDescriptor folder(::open(spool_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return;
    // The listing reads through its own descriptor; `folder` stays for
    // the removals.
    const int copy = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    DIR* listing = ::fdopendir(copy);
    // On success the listing owns the copy and closedir closes it; on failure it is still ours to
    // close.
    if (listing == nullptr) {
        ::close(copy);
        return;
    }
    std::vector<std::string> ours;
    while (const dirent* entry = ::readdir(listing)) {
        struct stat status {};
        // Looked up relative to the open folder without following links, so a link or folder with
        // a label's name stays.
        if (isOwnSpoolFile(entry->d_name) &&
            ::fstatat(folder.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
            ours.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    // Removed only after the listing is read, so the removals do not disturb it.
    for (const auto& name : ours) ::unlinkat(folder.get(), name.c_str(), 0);
    // Fails, as it should, while anything else is left in it.
    ::rmdir(spool_.c_str());
}

}  // namespace relayo
