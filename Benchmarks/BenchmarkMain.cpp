// The benchmarks' main: they run from the build folder, away from the
// bundle's reader, and read PDFs with the reader the build made.

#include "Platform/PDFReader.hpp"

#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
    platform::usePDFReaderProgram(BUILT_PDF_READER);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
