// How long an AI app waits for the first answer of a new print program:
// from starting `pelmora-plumeo mcp` until its answer to "initialize" has
// been read, with a print log of 0, 10, 10,000 or 100,000 records of the last
// 30 days and one old record before them, so that every start has a record
// to drop and rewrites the log. The log is laid down again, and the program
// left to finish, while the timer is paused.

#include "Platform/FileSystem.hpp"
#include "Platform/ProcessWithPipes.hpp"
#include "PrintLogOfTenThousand.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string initialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"benchmark","version":"1.0"}}})"
    "\n";

// This process's environment with HOME at the private home and no
// XDG_DATA_HOME, so that the program's shared folder lies in that home.
std::vector<std::string> programEnvironment() {
    std::vector<std::string> entries{"HOME=" + benchmarks::privateFolder().string()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("HOME=") || text.starts_with("XDG_DATA_HOME=")) continue;
        entries.emplace_back(text);
    }
    return entries;
}

void readLine(int descriptor) {
    char byte = 0;
    do {
        const ssize_t count = ::read(descriptor, &byte, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) throw std::runtime_error("the program ended before its first answer");
    } while (byte != '\n');
}

void FirstAnswer(benchmark::State& state) {
    const auto records = static_cast<int>(state.range(0));
    const fs::path log = benchmarks::privateFolder() / ".local/share/co.pelmora.plumeo/prints.jsonl";
    fs::create_directories(log.parent_path());
    const std::string contents =
        benchmarks::printRecord(benchmarks::logNow() - std::chrono::days(400), -1).line() +
        benchmarks::recentLogLinesOf(records, platform::systemClock()());
    const auto environment = programEnvironment();

    for (auto _ : state) {
        state.PauseTiming();
        benchmarks::layDown(log, contents);
        state.ResumeTiming();

        auto program = platform::startProcess(PELMORA_PLUMEO, {"mcp"}, environment);
        if (!platform::writeAll(program.input.get(), initialize)) throw std::runtime_error("cannot write");
        readLine(program.output.get());

        state.PauseTiming();
        program.input.close();
        platform::waitForExit(program.pid);
        state.ResumeTiming();
    }
    state.counters["bytes"] = static_cast<double>(contents.size());
}

}  // namespace

BENCHMARK(FirstAnswer)->Arg(0)->Arg(10)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
