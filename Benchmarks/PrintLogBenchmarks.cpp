// How long recording one print takes when the log already holds 10,000
// records of the last 30 days: the usual add, which looks at the oldest
// record under the lock and appends one, and the add that finds one old
// record to drop and so rewrites the whole log (synced to disk) in its
// place. Reading the records without the lock is measured beside them. Each
// iteration starts from the same log, laid down again while the timer is
// paused. Then finding a job as get_job does, in a log of 10,000 or 100,000
// records: the newest job, one in the middle, and one not on record (the
// whole log read).

#include "PrintLogOfTenThousand.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

using plumeo::PrintLog;

using benchmarks::layDown;
using benchmarks::printRecord;
using benchmarks::recentLogLines;
using benchmarks::recordsInTheLog;

void addTo(benchmark::State& state, const std::string& log) {
    const PrintLog printLog{benchmarks::privateFolder() / "prints.jsonl"};
    const plumeo::PrintRecord added = printRecord(benchmarks::logNow(), recordsInTheLog);
    for (auto _ : state) {
        state.PauseTiming();
        layDown(printLog.file, log);
        state.ResumeTiming();
        printLog.add(added);
    }
    state.counters["bytes"] = static_cast<double>(log.size());
}

void AddAppendingToTenThousandRecords(benchmark::State& state) { addTo(state, recentLogLines()); }

void AddDroppingOneOldRecordFromTenThousand(benchmark::State& state) {
    addTo(state, printRecord(benchmarks::logNow() - std::chrono::days(31), -1).line() + recentLogLines());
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

}  // namespace

BENCHMARK(FindJob)
    ->ArgNames({"records", "place"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(AddAppendingToTenThousandRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(AddDroppingOneOldRecordFromTenThousand)->Unit(benchmark::kMillisecond);
BENCHMARK(RecordsOfTenThousand)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
