// How long reading the installed queues takes with 20 queues on a private
// scheduler, beside `lpstat -l -p` for the same queues in the same run.

#include "RelayoCore/CUPS/CUPSPrinters.hpp"

#include "Platform/FileSystem.hpp"
#include "Support/TestScheduler.hpp"

#include <benchmark/benchmark.h>
#include <cups/cups.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace {

constexpr int queueCount = 20;

const std::string ppd = R"PPD(*PPD-Adobe: "4.3"
*ModelName: "Benchmark Printer"
*NickName: "Benchmark Printer"
*APAirPrint: True
*OpenUI *PageSize/Media Size: PickOne
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595.28 841.89]>>setpagedevice"
*PageSize Letter/US Letter: "<</PageSize[612 792]>>setpagedevice"
*PageSize w288h432/4 × 6 Label: "<</PageSize[288 432]>>setpagedevice"
*CloseUI: *PageSize
*PaperDimension A4/A4: "595.28 841.89"
*PaperDimension Letter/US Letter: "612 792"
*PaperDimension w288h432/4 × 6 Label: "288 432"
)PPD";

testing_support::TestScheduler& scheduler() {
    static const auto started = [] {
        auto made = std::make_unique<testing_support::TestScheduler>();
        made->addEmulatedPrinter("Office",
                                 *platform::readWholeFile(testing_support::supportFolder() /
                                                          "emulated-printer-attributes.txt"));
        for (int index = 1; index < queueCount; ++index) {
            made->addQueueWithPPD("Queue_" + std::to_string(index), ppd);
        }
        for (const auto& [name, value] : made->clientEnvironment()) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
        }
        cupsSetServer(made->socket().c_str());
        return made;
    }();
    return *started;
}

void BM_InstalledQueues(benchmark::State& state) {
    scheduler();
    for (auto _ : state) {
        const auto queues = relayo::CUPSPrinters::installedQueues();
        if (!queues || queues->size() != queueCount) throw std::runtime_error("the queues were not all read");
        benchmark::DoNotOptimize(queues);
    }
}
BENCHMARK(BM_InstalledQueues)->Unit(benchmark::kMillisecond);

void BM_LpstatLongListing(benchmark::State& state) {
    auto& sandbox = scheduler();
    for (auto _ : state) benchmark::DoNotOptimize(sandbox.command({"lpstat", "-l", "-p"}));
}
BENCHMARK(BM_LpstatLongListing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
