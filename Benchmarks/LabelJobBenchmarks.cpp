// A label job's way from the store service into CUPS, in real time with the
// real parts: the stand-in store over plain http on 127.0.0.1, a paired
// agent on CurlTransport, the job runner on this thread's default main
// context, and CUPSPrintSystem on a private scheduler.
//
// Two seams are wrapped to tell the agent's own time from the time spent
// waiting for others: a timing Transport and a timing PrintSystem note when
// each call began and ended. For one label, the time from the poll answer
// that held the offer until `submit` returned is split into the CUPS calls,
// the claim and PDF download, and the agent's own part (the rest). Then a
// hundred jobs offered at once, each checked to reach CUPS once and to be
// reported "done" once, with the resident memory after each round.
//
// The journal and spool are in a temporary folder, and so is the home.

#include "RelayoCore/API/CurlTransport.hpp"
#include "RelayoCore/API/RelayoAPI.hpp"
#include "RelayoCore/Agent.hpp"
#include "RelayoCore/CUPS/CUPSPrinters.hpp"
#include "RelayoCore/Jobs/JobJournal.hpp"
#include "RelayoCore/Jobs/JobRunner.hpp"
#include "RelayoCore/PairingStore.hpp"
#include "RelayoCore/Printing/CUPSPrintSystem.hpp"
#include "RelayoCore/Runtime/Clock.hpp"
#include "RelayoCore/Runtime/MainContext.hpp"
#include "RelayoCore/Runtime/Spawn.hpp"
#include "RelayoCore/Runtime/Workers.hpp"

#include "Support/StandInStore.hpp"
#include "Support/TestScheduler.hpp"
#include "Support/TestSupport.hpp"

#include "Platform/FileSystem.hpp"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Instant = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

const std::string deviceKey = "k-Bench-Labels";
// An emulated IPP Everywhere printer that takes 4 × 6 in labels and custom
// sizes from 3 × 5 in.
const std::string emulatedQueue = "Shipping_Labels";
// A driver's label printer that prints to /dev/null: 4 × 6 in labels and
// custom sizes from 1 × 1 to 4 × 10 in, PDF straight to the device. CUPS
// finishes a job here in a fraction of a second, where the IPP backend
// looks at an emulated printer's job about once a second until it is done,
// so that a batch of a hundred would measure that backend.
const std::string driverQueue = "Label_Printer";
const std::string labelPPD = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*Manufacturer: "Acme"
*ModelName: "Acme Label 4"
*NickName: "Acme Label 4"
*ShortNickName: "Acme Label 4"
*PCFileName: "ACMELBL4.PPD"
*cupsFilter2: "application/vnd.cups-pdf application/pdf 0 -"
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: w288h432
*PageSize w288h432/4 × 6 Shipping Label: "<</PageSize[288 432]>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: w288h432
*PageRegion w288h432/4 × 6 Shipping Label: "<</PageSize[288 432]>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: w288h432
*ImageableArea w288h432/4 × 6 Shipping Label: "0 0 288 432"
*DefaultPaperDimension: w288h432
*PaperDimension w288h432/4 × 6 Shipping Label: "288 432"
*VariablePaperSize: True
*MaxMediaWidth: "288"
*MaxMediaHeight: "720"
*HWMargins: 0 0 0 0
*CustomPageSize True: "pop pop pop <</PageSize[5 -2 roll]/ImagingBBox null>>setpagedevice"
*ParamCustomPageSize Width: 1 points 72 288
*ParamCustomPageSize Height: 2 points 72 720
*ParamCustomPageSize WidthOffset: 3 points 0 0
*ParamCustomPageSize HeightOffset: 4 points 0 0
*ParamCustomPageSize Orientation: 5 int 0 0
)PPD";

double milliseconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// This process's resident memory in bytes.
double residentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return 1024.0 * std::stod(line.substr(6));
    throw std::runtime_error("no VmRSS in /proc/self/status");
}

// The store service's transport, noting when each request began and when
// its completion was called; a poll's answer is kept to find the offers in.
class TimingTransport final : public relayo::Transport {
public:
    struct Call {
        std::string url;
        Instant began;
        std::optional<Instant> ended;
        std::string pollAnswer;
    };

    RequestID start(relayo::HTTPRequest request, Completion completion) override {
        std::uint64_t serial = 0;
        const bool poll = isPoll(request.url);
        {
            const std::lock_guard guard(lock_);
            serial = ++started_;
            calls_[serial] = {request.url, std::chrono::steady_clock::now(), std::nullopt, {}};
        }
        return inner_->start(std::move(request), [this, serial, poll, completion = std::move(completion)](
                                                     relayo::TransportResult result) {
            const Instant ended = std::chrono::steady_clock::now();
            {
                const std::lock_guard guard(lock_);
                Call& call = calls_[serial];
                call.ended = ended;
                if (const auto* response = std::get_if<relayo::HTTPResponse>(&result); response && poll)
                    call.pollAnswer = response->body;
            }
            completion(std::move(result));
        });
    }
    void cancel(RequestID request) override { inner_->cancel(request); }

    // In the order they began.
    std::vector<Call> calls() const {
        const std::lock_guard guard(lock_);
        std::vector<Call> all;
        for (const auto& [serial, call] : calls_) all.push_back(call);
        return all;
    }
    void forgetEnded() {
        const std::lock_guard guard(lock_);
        std::erase_if(calls_, [](const auto& entry) { return entry.second.ended.has_value(); });
    }
    // Whether a poll for jobs is in flight.
    bool pollHeld() const {
        const std::lock_guard guard(lock_);
        return std::any_of(calls_.begin(), calls_.end(),
                           [](const auto& entry) { return isPoll(entry.second.url) && !entry.second.ended; });
    }

    static bool isPoll(const std::string& url) { return url.find("/api/relayo/jobs?") != std::string::npos; }

private:
    mutable std::mutex lock_;
    std::uint64_t started_ = 0;
    std::map<std::uint64_t, Call> calls_;
    // Last, so that it goes first: its end completes what is in flight.
    std::unique_ptr<relayo::CurlTransport> inner_ = std::make_unique<relayo::CurlTransport>();
};

// The print system over the private scheduler, noting when each call began
// and ended and what it was about (a queue, or a job's title).
class TimingPrintSystem final : public relayo::PrintSystem {
public:
    struct Call {
        std::string operation;
        std::string about;
        Instant began;
        Instant ended;
        std::optional<relayo::JobID> submitted;
    };

    relayo::JobID submit(const std::filesystem::path& file, const std::string& queue, const std::string& title,
                         const relayo::PrintOptionList& options) override {
        Noted noted(*this, "submit", title);
        noted.call.submitted = inner_.submit(file, queue, title, options);
        return *noted.call.submitted;
    }
    std::optional<relayo::QueuedJob> job(relayo::JobID id) override {
        const Noted noted(*this, "job", std::to_string(id));
        return inner_.job(id);
    }
    bool cancel(relayo::JobID id, const std::string& queue) override {
        const Noted noted(*this, "cancel", queue);
        return inner_.cancel(id, queue);
    }
    std::optional<relayo::JobID> findJob(const std::string& queue, const std::string& titleContaining) override {
        const Noted noted(*this, "findJob", titleContaining);
        return inner_.findJob(queue, titleContaining);
    }
    std::optional<relayo::CUPSQueue> queue(const std::string& name) override {
        const Noted noted(*this, "queue", name);
        return inner_.queue(name);
    }
    std::optional<relayo::PrinterProblem> printerProblem(const std::string& queue) override {
        const Noted noted(*this, "printerProblem", queue);
        return inner_.printerProblem(queue);
    }

    std::vector<Call> calls() const {
        const std::lock_guard guard(lock_);
        return calls_;
    }
    void forget() {
        const std::lock_guard guard(lock_);
        calls_.clear();
    }

private:
    // Notes the call when it ends, however it ends.
    struct Noted {
        Noted(TimingPrintSystem& system, std::string operation, std::string about)
            : system(system), call{std::move(operation), std::move(about), std::chrono::steady_clock::now(), {}, {}} {}
        ~Noted() {
            call.ended = std::chrono::steady_clock::now();
            const std::lock_guard guard(system.lock_);
            system.calls_.push_back(std::move(call));
        }
        Noted(const Noted&) = delete;
        Noted& operator=(const Noted&) = delete;

        TimingPrintSystem& system;
        Call call;
    };

    relayo::CUPSPrintSystem inner_;
    mutable std::mutex lock_;
    std::vector<Call> calls_;
};

class MemoryPairingStore final : public relayo::PairingStore {
public:
    explicit MemoryPairingStore(relayo::PairingRecord record) : record_(std::move(record)) {}
    std::optional<relayo::PairingRecord> load() override { return record_; }
    void save(const relayo::PairingRecord& record) override { record_ = record; }

private:
    relayo::PairingRecord record_;
};

// A temporary folder that is the home and every XDG folder for the run.
struct TemporaryHome {
    TemporaryHome() {
        for (const auto* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            ::setenv(name, folder.path().c_str(), 1);
    }
    testing_support::TemporaryFolder folder;
};

// What lives for the whole run, as a host keeps it for longer than its
// agent: the home, the private scheduler with both label printers, the
// clock and the workers. The workers' threads keep the libcups connection
// of the first scheduler they saw, and an agent's heartbeat, left asleep on
// the clock, ends at its next wake once its agent is gone.
struct Surroundings {
    Surroundings() {
        scheduler.addQueueWithPPD(driverQueue, labelPPD);
        scheduler.use();
    }

    TemporaryHome home;
    testing_support::TestScheduler scheduler;
    testing_support::EmulatedPrinter printer = scheduler.addEmulatedPrinter(
        emulatedQueue, *platform::readWholeFile(testing_support::supportFolder() / "emulated-printer-attributes.txt"));
    relayo::SystemClock clock;
    relayo::Workers workers;
};

Surroundings& surroundings() {
    static Surroundings made;
    return made;
}

// The CUPS job ids the scheduler lists as completed on the queue.
std::set<relayo::JobID> completedInCUPS(const std::string& queue) {
    std::istringstream listing(surroundings().scheduler.command({"lpstat", "-W", "completed", "-o", queue}));
    std::set<relayo::JobID> ids;
    for (std::string line; std::getline(listing, line);) {
        const std::string first = line.substr(0, line.find(' '));
        const auto dash = first.rfind('-');
        if (dash != std::string::npos) ids.insert(std::stoi(first.substr(dash + 1)));
    }
    return ids;
}

// The agent paired with a fresh stand-in store, and its job runner taking
// jobs on this thread's default main context, which the benchmark runs.
class LabelJobs {
public:
    LabelJobs(std::string queue, relayo::JobRunner::Timing timing)
        : queue(std::move(queue)),
          runner(std::make_shared<relayo::JobRunner>(agent, api, printSystem, journal, folder.path() / "spool", timing,
                                                     [] { return surroundings().clock.wall(); })) {
        agent->start();
        runTask = relayo::spawn(context, runner->run());
    }
    ~LabelJobs() {
        runTask.cancel();
        runUntil([this] {
            return runTask.isFinished() && runner->followedJobs().empty() && surroundings().workers.inFlight() == 0;
        });
        while (context.iterate(false)) {
        }
    }
    LabelJobs(const LabelJobs&) = delete;
    LabelJobs& operator=(const LabelJobs&) = delete;

    // Runs the main context until the condition holds; false when the time
    // ran out first.
    bool runUntil(const std::function<bool()>& condition, std::chrono::seconds within = 60s) {
        const Instant deadline = std::chrono::steady_clock::now() + within;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            context.iterate(true);
        }
        return true;
    }

    // A job id of the server's form, new in this run: the scheduler keeps
    // the jobs of earlier benchmarks, found by the id in their titles.
    static std::string nextJobId() {
        static unsigned long long made = 0;
        char id[64];
        std::snprintf(id, sizeof id, "vuk_00000000-0000-4000-8000-%012llx", ++made);
        return id;
    }
    // Offers a 4 × 6 in one-page label to be printed at its own size.
    void offer(const std::string& id) {
        store.offerJob({{"id", id},
                        {"printer", {{"queue", queue}, {"name", "Shipping labels"}}},
                        {"paper", {{"kind", "template"}}}},
                       label);
    }
    bool isReported(const std::string& id) const {
        const auto found = journal.records().find(id);
        return found != journal.records().end() &&
               std::holds_alternative<relayo::JobRecord::Reported>(found->second.phase);
    }

    const std::string queue;
    testing_support::StandInStore store{testing_support::StandInStore::Options{.keys = {{deviceKey, "North Star"}}}};
    relayo::MainContext context = relayo::MainContext::threadDefault();
    std::shared_ptr<TimingTransport> transport = std::make_shared<TimingTransport>();
    relayo::RelayoAPI api{store.baseURL(), "1.0", transport};
    std::shared_ptr<relayo::Agent> agent = std::make_shared<relayo::Agent>(
        api,
        std::make_shared<MemoryPairingStore>(
            relayo::PairingRecord{relayo::PairingRecord::Paired{relayo::DeviceKey{deviceKey}, "North Star", {}}}),
        // What a real host chooses.
        std::chrono::seconds(60), [] { return relayo::CUPSPrinters::installedQueues(); }, context,
        surroundings().clock, surroundings().workers);
    std::shared_ptr<TimingPrintSystem> printSystem = std::make_shared<TimingPrintSystem>();
    testing_support::TemporaryFolder folder;
    relayo::JobJournal journal{folder.path() / "jobs.json", surroundings().clock.wall()};
    std::shared_ptr<relayo::JobRunner> runner;
    relayo::TaskHandle runTask;
    const std::string label = testing_support::samplePDF({{288, 432}});
};

// One label's way from the poll answer to the CUPS job, in milliseconds.
struct Split {
    double total = 0;
    double cups = 0;
    double http = 0;
    double agent() const { return total - cups - http; }
};

std::optional<Split> splitOf(const std::string& id, const TimingTransport& transport,
                             const TimingPrintSystem& printSystem) {
    const auto requests = transport.calls();
    const auto printing = printSystem.calls();
    const std::string title = "[" + id + "]";
    std::optional<Instant> answered;
    for (const auto& call : requests)
        if (call.ended && call.pollAnswer.find(id) != std::string::npos) answered = call.ended;
    std::optional<Instant> submitted;
    for (const auto& call : printing)
        if (call.operation == "submit" && call.about.find(title) != std::string::npos && call.submitted)
            submitted = call.ended;
    if (!answered || !submitted) return std::nullopt;

    Split split;
    split.total = milliseconds(*submitted - *answered);
    for (const auto& call : printing)
        if (call.began >= *answered && call.ended <= *submitted) split.cups += milliseconds(call.ended - call.began);
    const std::string routes = "/jobs/" + id;
    for (const auto& call : requests) {
        const bool claimOrLabel = call.url.ends_with(routes + "/claim") || call.url.ends_with(routes + "/pdf");
        if (claimOrLabel && call.ended && call.began >= *answered && *call.ended <= *submitted)
            split.http += milliseconds(*call.ended - call.began);
    }
    return split;
}

// From the poll answer that held the offer of a one-page 4 × 6 in label
// until `submit` returned its CUPS job id; the agent's own part (all but
// the CUPS calls and the claim and download) is the figure. Each job is
// reported done before the next is offered.
void BM_LabelFromPollAnswerToCUPS(benchmark::State& state) {
    relayo::JobRunner::Timing timing;
    // Only how soon a submitted job is seen done, which nothing here
    // measures.
    timing.checkInterval = 100ms;
    LabelJobs jobs(emulatedQueue, timing);
    Split sum;
    double longestAgent = 0;
    for (auto _ : state) {
        const std::string id = jobs.nextJobId();
        if (!jobs.runUntil([&] { return jobs.transport->pollHeld(); })) {
            state.SkipWithError("no poll was held");
            break;
        }
        jobs.offer(id);
        const auto submitted = [&] { return splitOf(id, *jobs.transport, *jobs.printSystem).has_value(); };
        if (!jobs.runUntil(submitted)) {
            state.SkipWithError(("the label was not submitted to CUPS: " + id).c_str());
            break;
        }
        const Split split = *splitOf(id, *jobs.transport, *jobs.printSystem);
        state.SetIterationTime(split.agent() / 1000);
        sum.total += split.total;
        sum.cups += split.cups;
        sum.http += split.http;
        longestAgent = std::max(longestAgent, split.agent());
        if (!jobs.runUntil([&] { return jobs.isReported(id); })) {
            state.SkipWithError(("the label was not reported: " + id).c_str());
            break;
        }
        jobs.transport->forgetEnded();
        jobs.printSystem->forget();
    }
    const auto average = [](double value) { return benchmark::Counter(value, benchmark::Counter::kAvgIterations); };
    state.counters["total ms"] = average(sum.total);
    state.counters["CUPS ms"] = average(sum.cups);
    state.counters["HTTP ms"] = average(sum.http);
    state.counters["agent ms"] = average(sum.agent());
    state.counters["agent max ms"] = longestAgent;
}
BENCHMARK(BM_LabelFromPollAnswerToCUPS)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// What is wrong with a batch once all its jobs were reported; nothing when
// each reached CUPS once, completed there, and was reported done once.
std::optional<std::string> faultOfBatch(LabelJobs& jobs, const std::vector<std::string>& ids,
                                        relayo::JobID highestBefore) {
    std::map<std::string, std::vector<relayo::JobID>> submits;
    for (const auto& call : jobs.printSystem->calls())
        if (call.operation == "submit" && call.submitted) submits[call.about].push_back(*call.submitted);
    std::map<std::string, int> results;
    for (const auto& call : jobs.transport->calls())
        if (call.url.ends_with("/result")) ++results[call.url];

    const auto completed = completedInCUPS(jobs.queue);
    const auto newlyCompleted =
        std::count_if(completed.begin(), completed.end(), [&](relayo::JobID id) { return id > highestBefore; });
    if (newlyCompleted != static_cast<long>(ids.size()))
        return std::to_string(newlyCompleted) + " jobs completed in CUPS, not " + std::to_string(ids.size());
    for (const auto& id : ids) {
        const auto& cupsJobs = submits["Tallyport label [" + id + "]"];
        if (cupsJobs.size() != 1) return id + " was submitted " + std::to_string(cupsJobs.size()) + " times";
        if (!completed.contains(cupsJobs.front())) return id + " did not complete in CUPS";
        const int reports = results[jobs.store.baseURL() + "api/relayo/jobs/" + id + "/result"];
        if (reports != 1) return id + " was reported " + std::to_string(reports) + " times";
        if (jobs.store.result(id) != nlohmann::json{{"outcome", "done"}}) return id + " was not reported done";
    }
    return std::nullopt;
}

// A hundred labels offered back to back while the poll is held, until the
// store has a result for each; then each is checked to have reached CUPS
// once, completed there and been reported done once. The runner's own
// timing: with all hundred watched at once, a shorter look at the CUPS jobs
// would keep the workers busy with looks. The resident memory after each
// round shows whether anything piles up.
void BM_HundredLabelsAtOnce(benchmark::State& state) {
    constexpr int batch = 100;
    LabelJobs jobs(driverQueue, {});
    int round = 0;
    for (auto _ : state) {
        std::vector<std::string> ids;
        for (int index = 0; index < batch; ++index) ids.push_back(jobs.nextJobId());
        const auto before = completedInCUPS(jobs.queue);
        const relayo::JobID highestBefore = before.empty() ? 0 : *before.rbegin();
        jobs.transport->forgetEnded();
        jobs.printSystem->forget();
        if (!jobs.runUntil([&] { return jobs.transport->pollHeld(); })) {
            state.SkipWithError("no poll was held");
            break;
        }

        const Instant began = std::chrono::steady_clock::now();
        for (const auto& id : ids) jobs.offer(id);
        const bool allReported = jobs.runUntil(
            [&] { return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return jobs.isReported(id); }); },
            300s);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        if (!allReported) {
            state.SkipWithError("not every label was reported within five minutes");
            break;
        }
        if (const auto fault = faultOfBatch(jobs, ids, highestBefore)) {
            state.SkipWithError(fault->c_str());
            break;
        }
        state.counters["RSS after round " + std::to_string(++round)] =
            benchmark::Counter(residentBytes(), benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
    }
}
BENCHMARK(BM_HundredLabelsAtOnce)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
