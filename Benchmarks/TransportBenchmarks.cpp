// The store service's transport against the stand-in store on this machine:
// how soon a cancelled long poll ends, and what many long polls held at
// once cost in threads.

#include "RelayoCore/API/CurlTransport.hpp"
#include "Support/StandInStore.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>
#include <stdexcept>

namespace {

using Answer = testing_support::StandInStore::Answer;

relayo::HTTPRequest longPoll(const testing_support::StandInStore& store) {
    return {"GET", store.origin() + "/base/api/relayo/jobs?wait=25", {{"accept", "application/json"}}, "",
            std::chrono::seconds(45)};
}

long threadsOfThisProcess() {
    long count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// From the cancel until the request's completion has been called, while
// the store holds the request.
void BM_CancelAHeldRequest(benchmark::State& state) {
    testing_support::StandInStore store;
    relayo::CurlTransport transport;
    int read = 0;
    for (auto _ : state) {
        store.script("/base/api/relayo/jobs", Answer::held());
        std::promise<std::chrono::steady_clock::time_point> ended;
        const auto id = transport.start(longPoll(store), [&ended](relayo::TransportResult result) {
            if (!std::holds_alternative<relayo::TransportFailure>(result)) throw std::runtime_error("answered");
            ended.set_value(std::chrono::steady_clock::now());
        });
        store.waitForRequest(++read);
        const auto cancelled = std::chrono::steady_clock::now();
        transport.cancel(id);
        state.SetIterationTime(std::chrono::duration<double>(ended.get_future().get() - cancelled).count());
        if (!store.waitForClose(read)) throw std::runtime_error("the store did not see the connection close");
    }
}
BENCHMARK(BM_CancelAHeldRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// 100 long polls held by the store at once: the threads this process has
// while they are held, beside those it had before, and the time to start
// them all until the store has read them all.
void BM_HundredHeldLongPolls(benchmark::State& state) {
    constexpr int polls = 100;
    testing_support::StandInStore store;
    relayo::CurlTransport transport;
    int read = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int poll = 0; poll < polls; ++poll) store.script("/base/api/relayo/jobs", Answer::held());
        const long before = threadsOfThisProcess();
        std::vector<relayo::Transport::RequestID> ids;
        std::atomic<int> ended = 0;
        state.ResumeTiming();
        for (int poll = 0; poll < polls; ++poll)
            ids.push_back(transport.start(longPoll(store), [&ended](relayo::TransportResult) { ++ended; }));
        read += polls;
        store.waitForRequest(read, std::chrono::seconds(30));
        state.counters["threads before"] = static_cast<double>(before);
        state.counters["threads while held"] = static_cast<double>(threadsOfThisProcess());
        state.PauseTiming();
        for (const auto id : ids) transport.cancel(id);
        while (ended < polls) std::this_thread::yield();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HundredHeldLongPolls)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
