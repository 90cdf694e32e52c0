// How long reading the installed queues takes with 20 queues on a private
// scheduler, beside `lpstat -l -p` for the same queues in the same run.

#include "QueuesOnPrivateScheduler.hpp"
#include "RelayoCore/CUPS/CUPSPrinters.hpp"

#include <benchmark/benchmark.h>

#include <stdexcept>

namespace {

void BM_InstalledQueues(benchmark::State& state) {
    benchmarks::schedulerWithQueues();
    for (auto _ : state) {
        const auto queues = relayo::CUPSPrinters::installedQueues();
        if (!queues || queues->size() != benchmarks::queueCount) {
            throw std::runtime_error("the queues were not all read");
        }
        benchmark::DoNotOptimize(queues);
    }
}
BENCHMARK(BM_InstalledQueues)->Unit(benchmark::kMillisecond);

void BM_LpstatLongListing(benchmark::State& state) {
    auto& sandbox = benchmarks::schedulerWithQueues();
    for (auto _ : state) benchmark::DoNotOptimize(sandbox.command({"lpstat", "-l", "-p"}));
}
BENCHMARK(BM_LpstatLongListing)->Unit(benchmark::kMillisecond);

}  // namespace
