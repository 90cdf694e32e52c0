#pragma once

#include "RelayoCore/API/RelayoAPI.hpp"
#include "RelayoCore/Agent.hpp"
#include "RelayoCore/AgentStatus.hpp"
#include "RelayoCore/PairingStore.hpp"
#include "RelayoCore/CrashReports/CrashReportTunnel.hpp"
#include "RelayoCore/Jobs/JobJournal.hpp"
#include "RelayoCore/Jobs/JobRecord.hpp"
#include "RelayoCore/Jobs/JobRunner.hpp"
#include "RelayoCore/Printing/PrintSystem.hpp"
#include "RelayoCore/Runtime/Clock.hpp"
#include "RelayoCore/Runtime/MainContext.hpp"
#include "RelayoCore/Runtime/Spawn.hpp"
#include "RelayoCore/Runtime/Task.hpp"
#include "RelayoCore/Runtime/Workers.hpp"
#include "RelayoCore/Support/SupportLogSender.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace stand_in_host {

// What the stand-in host is made with: its command line.
struct HostSettings {
    std::string server;  // the base address of the store service
    std::optional<std::filesystem::path> caFile;
    std::string appVersion;
    std::string keyringService;
    relayo::BootClock::duration heartbeat{};
    // The job runner's journal file and spool folder; none: the places a
    // host keeps them (defaultJournalFile, defaultSpoolFolder).
    std::optional<std::filesystem::path> journal;
    std::optional<std::filesystem::path> spool;
    relayo::JobRunnerTiming timing;
};

// Where a host keeps the job journal: the state folder's
// "co.pelmora.relayo/jobs.json".
std::filesystem::path defaultJournalFile();
// Where a host spools labels: "co.pelmora.relayo/spool" in the runtime
// folder, else in the caches folder.
std::filesystem::path defaultSpoolFolder();

// Standard output: one JSON object a line, flushed at each line; safe from
// any thread (the system log may be written from a worker).
class EventOutput {
public:
    void write(const nlohmann::ordered_json& event);

private:
    std::mutex lock_;
};

// The status as its output line shows it.
nlohmann::ordered_json statusEvent(const relayo::AgentStatus& status);
// A job's record as its output line shows it, each time it is saved: its
// phase, and the CUPS job and the result where the phase has them.
nlohmann::ordered_json jobEvent(const relayo::JobRecord& record);

// The agent of a stand-in host, made from the settings on the thread's
// default main context, and the commands that drive it. Each command is
// answered by one outcome line; the agent's status changes are shown as
// they happen.
class HostSession {
public:
    // Nothing when the command went well, else what went wrong, in English.
    using Outcome = std::optional<std::string>;
    // One command: it takes the text after the command's name.
    using Command = relayo::Task<Outcome> (HostSession::*)(std::string argument);

    // `ended` is called once no more input is taken, every command taken
    // was answered and the job runner has stopped. Opens the job journal.
    // Throws std::invalid_argument when the server's address is not
    // absolute, relayo::InstanceLock::Failure when another host uses the
    // journal.
    HostSession(HostSettings settings, EventOutput& output, std::function<void()> ended);
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Makes the agent, starts it and shows its status.
    void start();

    // Runs one line of input: a command name and its argument.
    void run(std::string_view line);
    // No more input is taken: ends once the commands in flight are answered.
    void endInput();
    bool takesInput() const { return !inputEnded_; }

private:
    // Every command by its name ("quit" aside: it ends the input).
    static const std::map<std::string, Command, std::less<>>& commands();

    static relayo::Task<Outcome> given(Outcome outcome);
    relayo::Task<> answer(std::string name, relayo::Task<Outcome> command);
    void writeOutcome(const std::string& command, const Outcome& outcome);
    void endWhenIdle();
    void replaceAgent();
    // Cancels the job runner, if one runs, and ends once it and every job's
    // task have stopped.
    relayo::Task<> stopRunner();
    // Whether the runner or any of its jobs' tasks still runs.
    bool runnerIsRunning() const;
    // The runner unless none was started or it is being stopped.
    relayo::JobRunner* takingRunner() const;
    // Stops the runner, then calls `ended`.
    relayo::Task<> end();

    relayo::Task<Outcome> pair(std::string code);
    relayo::Task<Outcome> forget(std::string argument);
    relayo::Task<Outcome> status(std::string argument);
    relayo::Task<Outcome> supportLog(std::string note);
    relayo::Task<Outcome> crash(std::string path);
    relayo::Task<Outcome> crashGzip(std::string path);
    relayo::Task<Outcome> runJobs(std::string argument);
    relayo::Task<Outcome> stopTakingJobs(std::string argument);
    relayo::Task<Outcome> resumeTakingJobs(std::string argument);
    relayo::Task<Outcome> finishTakenJobs(std::string argument);
    relayo::Task<Outcome> printLog(std::string argument);

    HostSettings settings_;
    EventOutput& output_;
    std::function<void()> ended_;
    relayo::MainContext context_ = relayo::MainContext::threadDefault();
    relayo::SystemClock clock_;
    relayo::Workers workers_;
    relayo::RelayoAPI api_;
    std::shared_ptr<relayo::KeychainPairingStore> pairingStore_;
    std::shared_ptr<relayo::Agent> agent_;
    // The current agent's, so that a log kept to send again is never sent
    // for another agent's pairing.
    std::unique_ptr<relayo::SupportLogSender> sender_;
    relayo::CrashReportTunnel* tunnel_ = nullptr;
    relayo::JobJournal journal_;
    std::shared_ptr<relayo::PrintSystem> printSystem_;
    // The runner of the current agent, while `run` holds.
    std::shared_ptr<relayo::JobRunner> runner_;
    relayo::TaskHandle runnerTask_;
    int inFlight_ = 0;
    bool inputEnded_ = false;
    bool ending_ = false;
};

}  // namespace stand_in_host
