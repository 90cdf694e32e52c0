#pragma once

#include "RelayoCore/API/RelayoAPI.hpp"
#include "RelayoCore/Agent.hpp"
#include "RelayoCore/Jobs/JobJournal.hpp"
#include "RelayoCore/Jobs/JobRecord.hpp"
#include "RelayoCore/Jobs/JobRunnerTiming.hpp"
#include "RelayoCore/Jobs/PrinterConditions.hpp"
#include "RelayoCore/Printing/PrintSystem.hpp"
#include "RelayoCore/Runtime/Clock.hpp"
#include "RelayoCore/Runtime/MainContext.hpp"
#include "RelayoCore/Runtime/Spawn.hpp"
#include "RelayoCore/Runtime/Task.hpp"
#include "RelayoCore/Runtime/Workers.hpp"

#include "Platform/Clock.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace relayo {

// Takes label print jobs from the store service and prints them on this
// computer's CUPS queues: it long-polls the server for offers, journals
// each new one, and follows every journaled job in a task of its own until
// the job is reported or dropped. After a restart the journal is all it
// needs to go on where each job stood.
//
// Everything runs on the agent's main context; every call into the print
// system (and the measuring of a label's page) runs on the agent's
// workers. Made with std::make_shared: its tasks hold the runner, so it
// lives until they end. The host keeps the journal, the clock and the
// workers alive for longer.
class JobRunner : public std::enable_shared_from_this<JobRunner> {
public:
    using Timing = JobRunnerTiming;

    // Runs nothing yet. The spool is the folder for downloaded labels: only
    // the runner's own files in it are ever removed. `now` is the wall
    // clock for the journal's dates and the jobs' ages.
    JobRunner(std::shared_ptr<Agent> agent, RelayoAPI api, std::shared_ptr<PrintSystem> printSystem,
              JobJournal& journal, std::filesystem::path spool, Timing timing, platform::Clock now);
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    // Goes on with the journaled jobs, then polls for new ones until the
    // task is cancelled; cancelled, it cancels every job's task before it
    // returns. For the host to spawn.
    Task<> run();

    // No more polls and no new jobs; the jobs already taken are followed to
    // their end.
    void stopTakingJobs() { takingJobs_ = false; }
    void resumeTakingJobs() { takingJobs_ = true; }
    // Stops taking jobs, then returns once no job is printing any more (or
    // the task is cancelled). Does not take jobs again.
    Task<> finishTakenJobs();

    bool takingJobs() const { return takingJobs_; }
    // Whether some journaled job is neither reported nor dropped and still
    // younger than the server's window.
    bool isPrinting() const;

    // Sent with every claim of this runner: a new random UUID in upper
    // case.
    const std::string& claimNonce() const { return claimNonce_; }
    // Jobs whose claim the server refused as malformed: never taken again.
    const std::set<std::string>& refusedClaims() const { return refusedClaims_; }
    // The printer-condition reports of the submitted jobs.
    const PrinterConditions& conditions() const { return conditions_; }
    // The job ids whose follow task runs.
    std::vector<std::string> followedJobs() const;

    // One move of a job from the phase its record is in: the next phase.
    // Never fails: an error the steps do not turn into a phase leaves the
    // phase as it was. Saves nothing; the job's follow task does.
    Task<JobRecord::Phase> step(JobRecord record);

private:
    // Restarts the journaled jobs: cleans the spool, watches the printers
    // of the submitted ones afresh, follows every unsettled one.
    void resume();
    // Journals and follows the offers not taken before; how many it took.
    std::size_t receive(const std::vector<JobOffer>& offers);
    // Starts the job's follow task unless one runs.
    void follow(const std::string& id);

    // The poll loop and a job's follow task; each holds the runner.
    static Task<> pollLoop(std::shared_ptr<JobRunner> self);
    static Task<> followLoop(std::shared_ptr<JobRunner> self, std::string id);

    // The steps of a job (JobSteps.cpp).
    Task<JobRecord::Phase> stepOrThrow(JobRecord record);
    Task<JobRecord::Phase> claim(JobRecord record);
    Task<std::optional<JobID>> submittedJob(JobRecord record);
    Task<JobRecord::Phase> submit(JobRecord record);
    Task<JobRecord::Phase> watch(JobRecord record, JobID cupsJob, platform::Date since);
    Task<JobRecord::Phase> report(JobResult result, JobRecord of);
    Task<bool> cancelInCUPS(JobID cupsJob, std::string queue);

    // Sleeps on the boot clock; a sleep ended by cancellation counts as
    // finished.
    Task<> pause(BootClock::duration duration);
    // How long ago the job was taken, in seconds of the wall clock.
    double ageOf(const JobRecord& record) const;
    bool isOld(const JobRecord& record) const;
    // Removes the runner's own files from the spool, never following a
    // link, then the folder itself if that leaves it empty.
    void cleanSpool() const;

    std::shared_ptr<Agent> agent_;
    RelayoAPI api_;
    std::shared_ptr<PrintSystem> printSystem_;
    JobJournal& journal_;
    std::filesystem::path spool_;
    Timing timing_;
    platform::Clock now_;
    MainContext context_;
    Clock& clock_;
    Workers& workers_;
    std::map<std::string, TaskHandle> running_;
    PrinterConditions conditions_;
    std::string claimNonce_;
    std::set<std::string> freshOffers_;
    std::set<std::string> refusedClaims_;
    bool takingJobs_ = true;
};

}  // namespace relayo
