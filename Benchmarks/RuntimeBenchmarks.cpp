// The agent's task runtime on a GLib main context: how soon a cancelled
// task ends while it sleeps or waits for a held long poll, and what a
// thousand tasks that sleep and wake at once cost in threads and memory.

#include "RelayoCore/API/CurlTransport.hpp"
#include "RelayoCore/API/RelayoAPI.hpp"
#include "RelayoCore/Runtime/Cancelled.hpp"
#include "RelayoCore/Runtime/Clock.hpp"
#include "RelayoCore/Runtime/MainContext.hpp"
#include "RelayoCore/Runtime/Perform.hpp"
#include "RelayoCore/Runtime/Spawn.hpp"
#include "Support/StandInStore.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using relayo::MainContext;
using relayo::TaskHandle;
using Answer = testing_support::StandInStore::Answer;
using namespace std::chrono_literals;

long threadsOfThisProcess() {
    long count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// This process's resident memory in bytes.
double residentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return 1024.0 * std::stod(line.substr(6));
    throw std::runtime_error("no VmRSS in /proc/self/status");
}

relayo::Task<> sleepFor(relayo::Clock& clock, relayo::BootClock::duration duration) {
    try {
        co_await clock.sleep(clock.now() + duration);
    } catch (const relayo::Cancelled&) {
    }
}

void runUntilFinished(const MainContext& context, const TaskHandle& task) {
    while (!task.isFinished()) context.iterate(true);
}

// Lets the task reach its first suspension.
void runUntilIdle(const MainContext& context) {
    while (context.iterate(false)) {
    }
}

// From the cancel until the task has finished, the task sleeping for an
// hour on the boot clock.
void BM_CancelASleepingTask(benchmark::State& state) {
    const MainContext context = MainContext::makePrivate();
    relayo::SystemClock clock;
    for (auto _ : state) {
        state.PauseTiming();
        const TaskHandle task = relayo::spawn(context, sleepFor(clock, 1h));
        runUntilIdle(context);
        state.ResumeTiming();
        task.cancel();
        runUntilFinished(context, task);
    }
}
BENCHMARK(BM_CancelASleepingTask)->Unit(benchmark::kMillisecond)->Iterations(200);

relayo::Task<> longPoll(relayo::RelayoAPI api) {
    // Named, not a temporary of the awaiting expression: GCC 12 destroys
    // such temporaries wrongly across the suspension.
    const relayo::DeviceKey key{"k-7Hq2"};
    try {
        (void)co_await relayo::perform(api, api.jobs(key, 25));
        throw std::runtime_error("the held poll was answered");
    } catch (const relayo::Cancelled&) {
    }
}

// From the cancel until the task has finished, the task waiting for a long
// poll that the stand-in store holds.
void BM_CancelATaskInAHeldRequest(benchmark::State& state) {
    testing_support::StandInStore store;
    const relayo::RelayoAPI api{store.baseURL(), "1.0", std::make_shared<relayo::CurlTransport>()};
    const MainContext context = MainContext::makePrivate();
    int read = 0;
    for (auto _ : state) {
        state.PauseTiming();
        store.script(store.routePath("jobs"), Answer::held());
        const TaskHandle task = relayo::spawn(context, longPoll(api));
        runUntilIdle(context);
        store.waitForRequest(++read);
        state.ResumeTiming();
        task.cancel();
        runUntilFinished(context, task);
    }
}
BENCHMARK(BM_CancelATaskInAHeldRequest)->Unit(benchmark::kMillisecond)->Iterations(50);

// A thousand tasks sleeping 1 to 100 ms at once on one context, until all
// have woken: the threads while they sleep beside those before, and the
// resident memory after the first round and after the last.
void BM_ThousandTasksSleepAndWake(benchmark::State& state) {
    constexpr int tasks = 1000;
    const MainContext context = MainContext::makePrivate();
    relayo::SystemClock clock;
    const long threadsBefore = threadsOfThisProcess();
    long threadsWhileAsleep = 0;
    double afterFirstRound = 0;
    for (auto _ : state) {
        std::vector<TaskHandle> handles;
        handles.reserve(tasks);
        for (int index = 0; index < tasks; ++index)
            handles.push_back(relayo::spawn(context, sleepFor(clock, std::chrono::milliseconds(1 + index % 100))));
        runUntilIdle(context);
        threadsWhileAsleep = std::max(threadsWhileAsleep, threadsOfThisProcess());
        for (const auto& handle : handles) runUntilFinished(context, handle);
        if (afterFirstRound == 0) afterFirstRound = residentBytes();
    }
    state.counters["threads before"] = static_cast<double>(threadsBefore);
    state.counters["threads while asleep"] = static_cast<double>(threadsWhileAsleep);
    state.counters["RSS after first round"] =
        benchmark::Counter(afterFirstRound, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
    state.counters["RSS after last round"] =
        benchmark::Counter(residentBytes(), benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
}
BENCHMARK(BM_ThousandTasksSleepAndWake)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
