// How long Codex's settings take to read when the app starts and the menu
// opens (reading the tables and finding the print program's), and what
// connecting adds (looking for the name set another way), on a file of
// 84 KB: 20,000 key lines below one table header whose dotted path has 1,
// 100 or 2,000 parts. The time and memory should follow the file's size,
// not the header's length times the number of keys. The process's peak
// resident memory is reported after each.

#include "PlumeoMenu/Connections/TOMLTables.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <stdexcept>
#include <string>

namespace {

using plumeo::TOMLTables;

const TOMLTables::KeyPath serverPath{"mcp_servers", "pelmora-plumeo"};

constexpr int keyLines = 20'000;

// The header's parts pad the keys, so the file is about 84 KB whatever the
// header's length.
std::string settingsWithOneLongHeader(int headerParts) {
    std::string text = "[t";
    for (int part = 1; part < headerParts; ++part) text += ".t";
    text += "]\n";
    while (text.size() < 4'000) text += "# padding\n";
    for (int key = 0; key < keyLines; ++key) text += "k=1\n";
    return text;
}

void reportPeakMemory(benchmark::State& state) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_RSS_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

const TOMLTables& readable(const std::optional<TOMLTables>& tables) {
    if (!tables) throw std::runtime_error("the settings were refused");
    return *tables;
}

// What each start and menu opening does: Codex::isConnected.
void CodexSettingsRead(benchmark::State& state) {
    const std::string text = settingsWithOneLongHeader(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto tables = TOMLTables::read(text);
        benchmark::DoNotOptimize(readable(tables).tables(serverPath));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    reportPeakMemory(state);
}

// What connecting does before it writes.
void CodexSettingsConnect(benchmark::State& state) {
    const std::string text = settingsWithOneLongHeader(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto tables = TOMLTables::read(text);
        benchmark::DoNotOptimize(readable(tables).isSetOutsideItsTables(serverPath));
        benchmark::DoNotOptimize(readable(tables).tables(serverPath));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    reportPeakMemory(state);
}

}  // namespace

BENCHMARK(CodexSettingsRead)->Arg(1)->Arg(100)->Arg(2'000)->Unit(benchmark::kMillisecond);
BENCHMARK(CodexSettingsConnect)->Arg(1)->Arg(100)->Arg(2'000)->Unit(benchmark::kMillisecond);
