// How long the agent's job journal takes with 10,000 records of the last
// 30 days: a save, which rewrites the whole file (synced to disk) in its
// place, and a load, which reads and decodes it when the agent starts.

#include "Platform/FileSystem.hpp"
#include "RelayoCore/Jobs/JobJournal.hpp"
#include "Support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using relayo::JobJournal;
using relayo::JobRecord;
using relayo::JobResult;

constexpr int recordsInTheJournal = 10'000;

// A private folder for the journals, removed at exit.
const fs::path& folder() {
    static const testing_support::TemporaryFolder made;
    return made.path();
}

const platform::Date now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

// Jobs a few minutes apart over the last 30 days, most of them reported.
JobRecord record(int number) {
    const std::string digits = std::to_string(number);
    const platform::Date receivedAt = now - std::chrono::minutes(4) * (recordsInTheJournal - number);
    JobRecord::Phase phase = JobRecord::Reported{JobResult::done()};
    if (number % 10 == 0) phase = JobRecord::Reported{JobResult::failed("The printer is out of labels.")};
    if (number >= recordsInTheJournal - 3) phase = JobRecord::Submitted{number, receivedAt};
    const auto settledAt =
        std::holds_alternative<JobRecord::Reported>(phase) ? std::optional(receivedAt) : std::nullopt;
    return JobRecord("vuk_" + std::string(36 - digits.size(), '0') + digits, "Zebra_GK420d", "Shipping desk",
                     number % 2 == 0 ? relayo::PaperChoice::named("4x6") : relayo::PaperChoice::templateSize(),
                     receivedAt, std::move(phase), settledAt);
}

// A journal file of 10,000 records.
fs::path fullJournal() {
    static const fs::path file = [] {
        const fs::path made = folder() / "full.json";
        nlohmann::json records = nlohmann::json::array();
        for (int number = 0; number < recordsInTheJournal; ++number) records.push_back(record(number).journalJSON());
        platform::replaceFile(made, nlohmann::json{{"version", 1}, {"records", std::move(records)}}.dump());
        return made;
    }();
    return file;
}

void SaveOneOfTenThousandRecords(benchmark::State& state) {
    JobJournal journal(fullJournal(), now);
    JobRecord changed = record(recordsInTheJournal - 1);
    changed.phase = JobRecord::Finished{JobResult::done(), 5};
    for (auto _ : state) journal.save(changed);
    state.counters["bytes"] = static_cast<double>(fs::file_size(fullJournal()));
}

void LoadTenThousandRecords(benchmark::State& state) {
    const fs::path file = fullJournal();
    for (auto _ : state) {
        const JobJournal journal(file, now);
        benchmark::DoNotOptimize(journal.records().size());
    }
}

}  // namespace

BENCHMARK(SaveOneOfTenThousandRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadTenThousandRecords)->Unit(benchmark::kMillisecond);
