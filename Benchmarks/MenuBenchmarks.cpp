// How long the tray menu takes to open, from the same sources the app reads:
// 20 queues on a private scheduler, then 200, a print log of 10,000
// records, the pause marker, the no-ask switch and the AI apps' settings,
// all in a private home. The snapshot (MenuSources::state) and the menu's
// lines built from it are measured apart and together, and the snapshot's
// two big parts, the printers and the print log's newest records, on their
// own, beside reading the whole log and asking CUPS about each queue on its
// own.

#include "PrintLogOfTenThousand.hpp"
#include "QueuesOnPrivateScheduler.hpp"

#include "PlumeoCore/PrintTools/NoAskSwitch.hpp"
#include "PlumeoCore/PrintTools/PlumeoSystem.hpp"
#include "PlumeoCore/PrintTools/PrintDesk.hpp"
#include "PlumeoMenu/Connections/Connections.hpp"
#include "PlumeoMenu/Menu/MenuContent.hpp"
#include "Support/TestSupport.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using plumeo::MenuSources;
using plumeo::MenuState;

// A home folder of its own for the run, the log laid down in it, and the
// menu's sources made as the app makes them.
struct MenuSetup {
    testing_support::TemporaryFolder home;
    std::vector<std::unique_ptr<testing_support::ScopedEnvironment>> environment;
    MenuSources sources;

    MenuSetup() {
        for (const auto& [name, place] : std::vector<std::pair<const char*, std::filesystem::path>>{
                 {"HOME", home.path()},
                 {"XDG_CONFIG_HOME", home.path() / ".config"},
                 {"XDG_DATA_HOME", home.path() / ".local/share"},
                 {"XDG_STATE_HOME", home.path() / ".local/state"},
                 {"XDG_CACHE_HOME", home.path() / ".cache"},
             }) {
            environment.push_back(std::make_unique<testing_support::ScopedEnvironment>(name, place.string()));
        }
        benchmarks::schedulerWithQueues();
        const auto log = plumeo::PrintLog::standard();
        std::filesystem::create_directories(log.file.parent_path());
        testing_support::writeFile(log.file, benchmarks::recentLogLines());
        sources = MenuSources{
            .appName = "Pelmora Plumeo",
            .version = "0.1.0",
            .devBuild = std::nullopt,
            .printSystem = std::make_shared<plumeo::CUPSPlumeoSystem>(std::chrono::seconds(2)),
            .prints = std::make_shared<plumeo::PrintLog>(log),
            .pause = std::make_shared<plumeo::PauseSwitch>(plumeo::PauseSwitch::standard()),
            .noAsk = plumeo::NoAskSwitch::make(plumeo::NoAsk::standard()),
            .openAtLogin = nullptr,
            .connections = plumeo::makeConnections(home.path() / "pelmora-plumeo"),
            .updater = nullptr,
        };
    }
};

MenuSetup& setup() {
    static MenuSetup made;
    return made;
}

// The snapshot with the scheduler holding `queues` queues.
MenuState snapshot(int queues) {
    auto& made = setup();
    benchmarks::schedulerWithQueues(queues);
    if (benchmarks::queuesOnScheduler() != queues) throw std::runtime_error("the scheduler holds more queues");
    auto state = made.sources.state(benchmarks::logNow());
    if (!state.printers || state.printers->size() != static_cast<std::size_t>(queues)) {
        throw std::runtime_error("the printers were not all read");
    }
    // The menu shows the ten newest prints; only those are read.
    if (state.prints.size() != 10) throw std::runtime_error("the newest prints were not read");
    return state;
}

int queues(const benchmark::State& state) { return static_cast<int>(state.range(0)); }

void MenuSnapshotAndLines(benchmark::State& state) {
    snapshot(queues(state));
    for (auto _ : state) benchmark::DoNotOptimize(snapshot(queues(state)).items());
}

void MenuSnapshot(benchmark::State& state) {
    snapshot(queues(state));
    for (auto _ : state) benchmark::DoNotOptimize(snapshot(queues(state)));
}

// What an opening reads on the main context: all but the printers (the
// print log's newest records, the markers, the AI apps' settings files).
void MenuLocalState(benchmark::State& state) {
    snapshot(queues(state));
    for (auto _ : state) benchmark::DoNotOptimize(setup().sources.local(benchmarks::logNow()));
}

void MenuLinesFromSnapshot(benchmark::State& state) {
    const auto taken = snapshot(queues(state));
    for (auto _ : state) benchmark::DoNotOptimize(taken.items());
}

void MenuPrinters(benchmark::State& state) {
    snapshot(queues(state));
    for (auto _ : state) benchmark::DoNotOptimize(plumeo::Printer::installed(*setup().sources.printSystem));
}

// What asking CUPS about each queue's problem and two-sided printing on its
// own, after the listing, would cost at each opening.
void MenuPrintersQueueByQueue(benchmark::State& state) {
    snapshot(queues(state));
    auto& system = *setup().sources.printSystem;
    for (auto _ : state) benchmark::DoNotOptimize(system.PlumeoSystem::listedQueues());
}

void MenuPrintLog(benchmark::State& state) {
    snapshot(queues(state));
    for (auto _ : state) benchmark::DoNotOptimize(setup().sources.prints->newest(10));
}

// What reading the whole log would cost at each opening.
void WholePrintLog(benchmark::State& state) {
    snapshot(queues(state));
    for (auto _ : state) benchmark::DoNotOptimize(setup().sources.prints->records());
}

// The scheduler's queues only grow: every measurement with 20 queues first.
[[maybe_unused]] const bool registered = [] {
    const std::vector<std::pair<const char*, void (*)(benchmark::State&)>> measurements{
        {"MenuSnapshotAndLines", MenuSnapshotAndLines},
        {"MenuSnapshot", MenuSnapshot},
        {"MenuLocalState", MenuLocalState},
        {"MenuLinesFromSnapshot", MenuLinesFromSnapshot},
        {"MenuPrinters", MenuPrinters},
        {"MenuPrintersQueueByQueue", MenuPrintersQueueByQueue},
        {"MenuPrintLog", MenuPrintLog},
        {"WholePrintLog", WholePrintLog},
    };
    for (const int queues : {benchmarks::queueCount, 200}) {
        for (const auto& [name, measurement] : measurements) {
            benchmark::RegisterBenchmark(name, measurement)->Arg(queues)->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

}  // namespace
