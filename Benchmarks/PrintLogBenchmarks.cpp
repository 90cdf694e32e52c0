// How long recording one print takes when the log already holds 10, 10,000
// or 100,000 records of the last 30 days: the usual add, which reads every
// line of the log under the lock and appends one, and the add that finds one
// old record to drop and so rewrites the whole log (synced to disk) in its
// place. Reading the records without the lock is measured beside them. Each
// iteration starts from the same log, laid down again while the timer is
// paused. Then finding a job as get_job does, in a log of 10, 10,000 or
// 100,000 records: the newest job, one in the middle, and one not on record
// (the whole log read).

#include "PrintLogOfTenThousand.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

using plumeo::PrintLog;

using benchmarks::layDown;
using benchmarks::printRecord;
using benchmarks::recentLogLines;

void addTo(benchmark::State& state, const std::string& log) {
    const PrintLog printLog{benchmarks::privateFolder() / "prints.jsonl"};
    const plumeo::PrintRecord added = printRecord(benchmarks::logNow(), static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        layDown(printLog.file, log);
        state.ResumeTiming();
        printLog.add(added);
    }
    state.counters["bytes"] = static_cast<double>(log.size());
}

std::string recentLogOf(const benchmark::State& state) {
    return benchmarks::recentLogLinesOf(static_cast<int>(state.range(0)), benchmarks::logNow());
}

void AddAppending(benchmark::State& state) { addTo(state, recentLogOf(state)); }

void AddDroppingOneOldRecord(benchmark::State& state) {
    addTo(state, printRecord(benchmarks::logNow() - std::chrono::days(31), -1).line() + recentLogOf(state));
}

void RecordsOfTenThousand(benchmark::State& state) {
    const PrintLog printLog{benchmarks::privateFolder() / "read.jsonl"};
    layDown(printLog.file, recentLogLines());
    for (auto _ : state) benchmark::DoNotOptimize(printLog.records());
}

// The job's place in the log: 0 the newest, 1 the middle, 2 none.
void FindJob(benchmark::State& state) {
    const auto records = static_cast<int>(state.range(0));
    const PrintLog printLog{benchmarks::privateFolder() / ("jobs-" + std::to_string(records) + ".jsonl")};
    layDown(printLog.file, benchmarks::recentLogLinesOf(records, benchmarks::logNow()));
    const long long jobs[] = {records - 1, records / 2, records + 5};
    const long long job = jobs[state.range(1)];
    for (auto _ : state) {
        const auto found = printLog.newestOfJob(job);
        if (found.has_value() == (job >= records)) state.SkipWithError("the wrong job was found");
        benchmark::DoNotOptimize(found);
    }
}

// The damage between two records: 0 a line of 16 MiB, 1 a hole of 2 GiB.
void layDownDamaged(const std::filesystem::path& file, const plumeo::PrintRecord& first, int damage) {
    const std::string after = "\n" + printRecord(benchmarks::logNow(), 2).line();
    if (damage == 0) {
        layDown(file, first.line() + std::string(std::size_t{16} << 20, 'x') + after);
        return;
    }
    layDown(file, first.line());
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written =
        descriptor >= 0 && ::pwrite(descriptor, after.data(), after.size(), off_t{2} << 30) ==
                               static_cast<ssize_t>(after.size());
    if (descriptor >= 0) ::close(descriptor);
    if (!written) throw std::runtime_error("cannot stretch the log");
}

void FindJobBeforeDamage(benchmark::State& state) {
    const PrintLog printLog{benchmarks::privateFolder() / "damaged.jsonl"};
    layDownDamaged(printLog.file, printRecord(benchmarks::logNow(), 1), static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto found = printLog.newestOfJob(1);
        if (!found) state.SkipWithError("the job was not found");
        benchmark::DoNotOptimize(found);
    }
}

void DropOldBeforeDamage(benchmark::State& state) {
    const PrintLog printLog{benchmarks::privateFolder() / "damaged.jsonl"};
    const auto old = printRecord(benchmarks::logNow() - std::chrono::days(31), 1);
    for (auto _ : state) {
        state.PauseTiming();
        layDownDamaged(printLog.file, old, static_cast<int>(state.range(0)));
        state.ResumeTiming();
        printLog.dropOld(benchmarks::logNow());
    }
}

}  // namespace

BENCHMARK(FindJobBeforeDamage)->ArgName("damage")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(DropOldBeforeDamage)->ArgName("damage")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(FindJob)
    ->ArgNames({"records", "place"})
    ->ArgsProduct({{10, 10'000, 100'000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(AddAppending)->ArgName("records")->Arg(10)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(AddDroppingOneOldRecord)->ArgName("records")->Arg(10)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(RecordsOfTenThousand)->Unit(benchmark::kMillisecond);
