// The three PDFs small on disk that took the programs gigabytes before
// their PDFs were read by the reader program under limits, at full size:
// a page tree in an object stream that inflates to 1 GiB, 1.5 million
// direct page dictionaries in one array, and 200,000 pages each in an
// object stream of its own. Each is read as the print desk reads a PDF's
// pages and as the agent measures a label (one reading each, in real time),
// with this process's peak resident memory before and after and the
// largest reader's.

#include "Platform/FileSystem.hpp"
#include "PlumeoCore/PrintTools/PDFPages.hpp"
#include "RelayoCore/Printing/PrintOptions.hpp"
#include "Support/HostilePDFs.hpp"
#include "Support/TestSupport.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

double peakMiB(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024;
}

const fs::path& hostileFile(int which) {
    static testing_support::TemporaryFolder folder;
    static const fs::path files[3] = {folder.path() / "inflating.pdf", folder.path() / "direct-pages.pdf",
                                      folder.path() / "streams-of-their-own.pdf"};
    if (!fs::exists(files[which])) {
        const std::function<std::string()> makers[3] = {
            [] { return testing_support::pdfWithPagesInObjectStreamOf(std::size_t{1} << 30); },
            [] { return testing_support::pdfWithDirectPages(1'500'000); },
            [] { return testing_support::pdfWithPagesInObjectStreamsOfTheirOwn(200'000); }};
        testing_support::writeFile(files[which], makers[which]());
    }
    return files[which];
}

void read(benchmark::State& state, bool asLabel) {
    const fs::path& file = hostileFile(static_cast<int>(state.range(0)));
    const double before = peakMiB(RUSAGE_SELF);
    bool refused = true;
    for (auto _ : state) {
        if (asLabel) {
            refused = !relayo::pdfPageSize(file).has_value();
        } else {
            const platform::OwnedDescriptor pdf = platform::openRegularFileForReading(file);
            refused = !plumeo::PDFPages::read(pdf.get()).has_value();
        }
    }
    state.counters["refused"] = refused ? 1 : 0;
    state.counters["fileMiB"] = static_cast<double>(fs::file_size(file)) / (1 << 20);
    state.counters["peakMiBBefore"] = before;
    state.counters["peakMiBAfter"] = peakMiB(RUSAGE_SELF);
    state.counters["readerPeakMiB"] = peakMiB(RUSAGE_CHILDREN);
}

void BM_PrintDeskPages(benchmark::State& state) { read(state, false); }
void BM_LabelPageSize(benchmark::State& state) { read(state, true); }

}  // namespace

BENCHMARK(BM_PrintDeskPages)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LabelPageSize)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
