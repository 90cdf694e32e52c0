// How long recording one print takes when the log already holds 10,000
// records of the last 30 days: the usual add, which reads every line under
// the lock and appends one, and the add that finds one old record to drop
// and so rewrites the whole log (synced to disk) in its place. Reading the
// records without the lock is measured beside them. Each iteration starts
// from the same log, laid down again while the timer is paused.

#include "PrintLogOfTenThousand.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using plumeo::PrintLog;

using benchmarks::printRecord;
using benchmarks::recentLogLines;
using benchmarks::recordsInTheLog;

// A private folder for the log, removed at exit.
const fs::path& folder() {
    struct Folder {
        fs::path path;
        Folder() {
            std::string pattern = (fs::temp_directory_path() / "plumeo-log-bench-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) {
                throw std::system_error(errno, std::generic_category(), "mkdtemp");
            }
            path = pattern;
        }
        ~Folder() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    };
    static const Folder made;
    return made.path;
}

// Writes the log afresh under another name and renames it into place, as a
// rewrite would; truncating the file in place instead would start its write
// back to disk in the middle of the next measurement.
void layDown(const fs::path& file, const std::string& contents) {
    const fs::path fresh = file.string() + ".fresh";
    const int descriptor = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0) throw std::system_error(errno, std::generic_category(), fresh.string());
    size_t written = 0;
    while (written < contents.size()) {
        const ssize_t count = ::write(descriptor, contents.data() + written, contents.size() - written);
        if (count <= 0) {
            ::close(descriptor);
            throw std::system_error(errno, std::generic_category(), fresh.string());
        }
        written += static_cast<size_t>(count);
    }
    ::close(descriptor);
    fs::rename(fresh, file);
}

void addTo(benchmark::State& state, const std::string& log) {
    const PrintLog printLog{folder() / "prints.jsonl"};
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
    const PrintLog printLog{folder() / "read.jsonl"};
    layDown(printLog.file, recentLogLines());
    for (auto _ : state) benchmark::DoNotOptimize(printLog.records());
}

}  // namespace

BENCHMARK(AddAppendingToTenThousandRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(AddDroppingOneOldRecordFromTenThousand)->Unit(benchmark::kMillisecond);
BENCHMARK(RecordsOfTenThousand)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
