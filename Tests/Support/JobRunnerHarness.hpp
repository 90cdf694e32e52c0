#pragma once

#include "RelayoCore/Agent.hpp"
#include "RelayoCore/Jobs/JobJournal.hpp"
#include "RelayoCore/Jobs/JobRunner.hpp"
#include "RelayoCore/PairingStore.hpp"
#include "RelayoCore/Printing/PrintSystem.hpp"
#include "RelayoCore/Runtime/FakeClock.hpp"
#include "RelayoCore/Runtime/MainContext.hpp"
#include "RelayoCore/Runtime/Spawn.hpp"
#include "RelayoCore/Runtime/Workers.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/SystemLog.hpp"

#include "Support/FakeTransport.hpp"
#include "Support/MainContextDrain.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A print system for the job runner's tests: each operation answers what
// the test set (by default: the queue is installed with one named paper and
// custom sizes, a submitted job gets id 7 and waits, a cancel succeeds,
// nothing is found and no printer has a problem), every call is recorded,
// and a call made on the test's own thread, the runner's main thread,
// fails the test.
class FakePrintSystem final : public relayo::PrintSystem {
public:
    // What a submission saw of its spool file when it was made.
    struct Submission {
        std::filesystem::path file;
        std::string queue;
        std::string title;
        relayo::PrintOptionList options;
        std::optional<std::string> bytes;
        mode_t fileMode = 0;
        mode_t folderMode = 0;
    };

    FakePrintSystem() {
        onSubmit = [](const Submission&) { return relayo::JobID{7}; };
        onJob = [](relayo::JobID) { return relayo::QueuedJob{relayo::QueuedJob::Phase::waiting, std::nullopt}; };
        onCancel = [](relayo::JobID) { return true; };
        onFindJob = [](const std::string&) { return std::optional<relayo::JobID>(); };
        onQueue = [](const std::string& name) { return std::optional(installedQueue(name)); };
        onPrinterProblem = [](const std::string&) { return std::optional<relayo::PrinterProblem>(); };
    }

    // A label printer's queue: the paper "na_index-4x6_4x6in" and custom
    // sizes from 1 × 1 to 4 × 10 inches.
    static relayo::CUPSQueue installedQueue(const std::string& name) {
        relayo::CUPSQueue queue;
        queue.name = name;
        queue.media.push_back({"na_index-4x6_4x6in", relayo::CUPSQueue::Size{10160, 15240}, std::nullopt});
        queue.customSizes = relayo::CUPSQueue::SizeRange{{2540, 10160}, {2540, 25400}};
        return queue;
    }

    relayo::JobID submit(const std::filesystem::path& file, const std::string& queue, const std::string& title,
                         const relayo::PrintOptionList& options) override {
        Submission submission{file, queue, title, options, platform::readWholeFile(file)};
        struct stat status {};
        if (::stat(file.c_str(), &status) == 0) submission.fileMode = status.st_mode & 07777;
        if (::stat(file.parent_path().c_str(), &status) == 0) submission.folderMode = status.st_mode & 07777;
        const auto answer = served("submit " + queue + " " + title, onSubmit);
        const std::lock_guard guard(lock_);
        submissions_.push_back(submission);
        return answer(submission);
    }
    std::optional<relayo::QueuedJob> job(relayo::JobID id) override {
        return served("job " + std::to_string(id), onJob)(id);
    }
    bool cancel(relayo::JobID id, const std::string& queue) override {
        return served("cancel " + std::to_string(id) + " " + queue, onCancel)(id);
    }
    std::optional<relayo::JobID> findJob(const std::string& queue, const std::string& titleContaining) override {
        return served("findJob " + queue + " " + titleContaining, onFindJob)(titleContaining);
    }
    std::optional<relayo::CUPSQueue> queue(const std::string& name) override {
        return served("queue " + name, onQueue)(name);
    }
    std::optional<relayo::PrinterProblem> printerProblem(const std::string& queue) override {
        return served("printerProblem " + queue, onPrinterProblem)(queue);
    }

    // Every call so far, as "job 7", "cancel 7 Front_Desk" and so on.
    std::vector<std::string> calls() const {
        const std::lock_guard guard(lock_);
        return calls_;
    }
    // The calls whose text begins with the operation's name.
    std::vector<std::string> calls(const std::string& operation) const {
        std::vector<std::string> found;
        for (const auto& call : calls())
            if (call.starts_with(operation + " ")) found.push_back(call);
        return found;
    }
    std::vector<Submission> submissions() const {
        const std::lock_guard guard(lock_);
        return submissions_;
    }

    // Set by the test while no call is in flight.
    std::function<relayo::JobID(const Submission&)> onSubmit;
    std::function<std::optional<relayo::QueuedJob>(relayo::JobID)> onJob;
    std::function<bool(relayo::JobID)> onCancel;
    std::function<std::optional<relayo::JobID>(const std::string& titleContaining)> onFindJob;
    std::function<std::optional<relayo::CUPSQueue>(const std::string& name)> onQueue;
    std::function<std::optional<relayo::PrinterProblem>(const std::string& queue)> onPrinterProblem;

private:
    template <typename Handler>
    Handler served(const std::string& call, const Handler& handler) {
        if (std::this_thread::get_id() == mainThread_) ADD_FAILURE() << call << " was called on the main thread";
        const std::lock_guard guard(lock_);
        calls_.push_back(call);
        return handler;
    }

    const std::thread::id mainThread_ = std::this_thread::get_id();
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    std::vector<Submission> submissions_;
};

// The pairing in memory.
class MemoryPairingStore final : public relayo::PairingStore {
public:
    std::optional<relayo::PairingRecord> load() override { return record; }
    void save(const relayo::PairingRecord& saved) override { record = saved; }

    std::optional<relayo::PairingRecord> record;
};

// A job runner on a private context with the fake clock, a real agent
// paired through the fake transport, a fake print system and a journal and
// spool in a temporary folder; the system log's lines are kept.
class JobRunnerHarness : public testing::Test {
protected:
    using Answer = FakeTransport::Answer;

    static constexpr const char* jobA = "vuk_00000000-0000-4000-8000-00000000000a";
    static constexpr const char* jobB = "vuk_00000000-0000-4000-8000-00000000000b";

    JobRunnerHarness() {
        transport->answerAlways("heartbeat", Answer::json(200, R"({"updateRequired": false})"));
        transport->answerAlways("printers", Answer::json(200, R"({"ok": true})"));
        transport->answerAlways("jobs", Answer::json(200, R"({"jobs": []})").heldUntilReleased());
        store->record = relayo::PairingRecord{relayo::PairingRecord::Paired{relayo::DeviceKey{"k"}, "North Star", {}}};
        agent->start();
        settle();
    }

    ~JobRunnerHarness() override {
        stop();
        // The agent's heartbeat ends at its next wake once the agent is gone.
        runner.reset();
        agent.reset();
        clock.advance(heartbeatInterval);
        settle();
        EXPECT_EQ(clock.sleepers(), 0u);
    }

    // Cancels the runner's task and lets every task it had end.
    void stop() {
        if (runTask) runTask->cancel();
        runTask.reset();
        transport->releaseAll();
        settle();
        transport->releaseAll();
        settle();
    }

    void settle() { drain(context, &workers); }
    // Moves the clock on and lets everything due run.
    void advance(relayo::BootClock::duration by) {
        clock.advance(by);
        settle();
    }

    void startRunner() {
        runTask = relayo::spawn(context, runner->run());
        settle();
    }

    // An offer as the server sends it, for the queue "Front_Desk".
    static std::string offer(const std::string& id, const std::string& paper = R"({"kind": "named", "name": "na_index-4x6_4x6in"})") {
        return R"({"id": ")" + id + R"(", "printer": {"queue": "Front_Desk", "name": "Front Desk"}, "paper": )" +
               paper + "}";
    }
    static Answer offers(const std::vector<std::string>& jobs) {
        std::string body = R"({"jobs": [)";
        for (std::size_t index = 0; index < jobs.size(); ++index) body += (index ? ", " : "") + jobs[index];
        return Answer::json(200, body + "]}");
    }
    // The poll waiting now answers that there is nothing (so the next one
    // follows at once), and the next poll gets the answer; then everything
    // due runs.
    void answerNextPoll(const Answer& answer) {
        transport->script("jobs", answer);
        releasePoll();
    }
    void releasePoll() {
        ASSERT_TRUE(indexOfLast("jobs") < transport->requests().size() && transport->isHeld(indexOfLast("jobs")))
            << "no poll is waiting";
        transport->release(indexOfLast("jobs"));
        settle();
    }

    std::size_t indexOfLast(const std::string& route) const {
        const auto& all = transport->requests();
        for (std::size_t index = all.size(); index-- > 0;)
            if (all[index].route == route) return index;
        return all.size();
    }
    std::size_t polls() const { return transport->requests("jobs").size(); }

    // A record of the journal, as a phase's name for short.
    std::optional<relayo::JobRecord> recordOf(const std::string& id) const {
        const auto found = journal.records().find(id);
        if (found == journal.records().end()) return std::nullopt;
        return found->second;
    }

    relayo::JobRecord record(const std::string& id, relayo::JobRecord::Phase phase,
                             relayo::PaperChoice paper = relayo::PaperChoice::named("na_index-4x6_4x6in")) const {
        return relayo::JobRecord(id, "Front_Desk", "Front Desk", std::move(paper), clock.wall(), std::move(phase));
    }

    static constexpr auto heartbeatInterval = std::chrono::hours(24);

    relayo::MainContext context = relayo::MainContext::makePrivate();
    relayo::FakeClock clock;
    relayo::Workers workers{1};
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(context);
    std::shared_ptr<MemoryPairingStore> store = std::make_shared<MemoryPairingStore>();
    relayo::RelayoAPI api{"https://relayo.invalid/", "2.3 (41)", transport};
    std::shared_ptr<relayo::Agent> agent = std::make_shared<relayo::Agent>(
        api, store, heartbeatInterval, [] { return std::optional(std::vector<relayo::CUPSQueue>{}); }, context, clock,
        workers);
    std::shared_ptr<FakePrintSystem> printSystem = std::make_shared<FakePrintSystem>();
    TemporaryFolder folder;
    relayo::JobJournal journal{folder.path() / "jobs.json", clock.wall()};
    std::filesystem::path spool = folder.path() / "spool";
    relayo::JobRunner::Timing timing;
    std::shared_ptr<relayo::JobRunner> runner =
        std::make_shared<relayo::JobRunner>(agent, api, printSystem, journal, spool, timing, [this] { return clock.wall(); });
    std::optional<relayo::TaskHandle> runTask;
    std::vector<std::string> logLines;
    platform::SystemLogSink logSink{[this](const std::string& line) { logLines.push_back(line); }};
};

}  // namespace testing_support
