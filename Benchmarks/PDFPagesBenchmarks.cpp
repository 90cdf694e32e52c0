// How long reading the page sizes and writing a shrunk copy of a 200-page
// PDF take, beside the qpdf program reading the page count and copying the
// file, and Ghostscript fitting it onto A4, on the same file in the same
// run; and what printing from a private snapshot adds for a 100 MB PDF (the
// same report with a large image): copying it into an unnamed file and
// counting the copy's pages; and how long a damaged file of 8 or 16 MiB
// holds its reader. The PDFs are made once, in a temporary folder
// removed at exit; every page has text and vector drawing in a compressed
// content stream.

// The benchmark target is built without the library's compile definitions;
// qpdf wants to know which smart pointer its headers should use.
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif

#include "PlumeoCore/PrintTools/PDFPages.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/OwnedDescriptor.hpp"
#include "Platform/PDFDocument.hpp"

#include "Support/TestSupport.hpp"

#include <benchmark/benchmark.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int pageCount = 200;
constexpr plumeo::Printer::Size a4{210, 297};
constexpr long long largeImageBytes = 100LL * 1024 * 1024 / (3 * 4096) * (3 * 4096);

// One page of a report: a heading, 45 lines of text and a chart of bars,
// a curve and grid lines.
std::string pageContent(int page) {
    std::string content;
    // Appends the numbers, each after a space.
    const auto numbers = [&content](std::initializer_list<int> values) {
        for (const int value : values) content.append(" ").append(std::to_string(value));
    };
    content.append("BT /F2 18 Tf 72 740 Td (Quarterly report, page ").append(std::to_string(page)).append(") Tj ET\n");
    content.append("BT /F1 10 Tf 12 TL 72 710 Td\n");
    for (int line = 1; line <= 45; ++line) {
        content.append("(Line ").append(std::to_string(line));
        content.append(": the figures for this period stay within the range agreed at the start of the year.) '\n");
    }
    content.append("ET\n0.5 w 0.6 G\n");
    for (int grid = 0; grid <= 10; ++grid) {
        numbers({72, 60 + grid * 12});
        content.append(" m");
        numbers({540, 60 + grid * 12});
        content.append(" l S\n");
    }
    static constexpr std::array<const char*, 3> colours{"0.2 0.3 0.6 rg", "0.4 0.3 0.6 rg", "0.6 0.3 0.6 rg"};
    for (int bar = 0; bar < 24; ++bar) {
        content.append(colours[static_cast<std::size_t>(bar) % colours.size()]);
        numbers({80 + bar * 19, 60, 12, 10 + (bar * 37 + page * 11) % 110});
        content.append(" re f\n");
    }
    content.append("1 w 0.8 0.1 0.1 RG 72 100 m");
    for (int point = 0; point < 12; ++point) {
        const int x = 72 + point * 39;
        numbers({x + 13, 90 + (point * 29 + page) % 80, x + 26, 120 + (point * 17 + page) % 50, x + 39,
                 100 + (point * 23) % 60});
        content.append(" c");
    }
    content.append(" S\n");
    return content;
}

struct Files {
    fs::path folder;
    fs::path source;
    fs::path large;  // the report with a 100 MB image on its first page

    Files() {
        std::string pattern = (fs::temp_directory_path() / "plumeo-pdf-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        folder = pattern;
        source = folder / "report.pdf";

        QPDF pdf;
        pdf.emptyPDF();
        QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
        fonts.replaceKey("/F1", pdf.makeIndirectObject(
                                    QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")));
        fonts.replaceKey("/F2", pdf.makeIndirectObject(QPDFObjectHandle::parse(
                                    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>")));
        QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/Font", fonts);
        QPDFPageDocumentHelper pages(pdf);
        for (int page = 1; page <= pageCount; ++page) {
            QPDFObjectHandle dictionary = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>");
            dictionary.replaceKey("/Resources", resources);
            dictionary.replaceKey("/Contents", pdf.newStream(pageContent(page)));
            pages.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(dictionary)), false);
        }
        QPDFWriter writer(pdf, source.c_str());
        writer.setCompressStreams(true);
        writer.write();

        large = folder / "large.pdf";
        std::string noise(largeImageBytes, '\0');
        std::mt19937_64 random(7);
        for (char& byte : noise) byte = static_cast<char>(random());
        QPDFObjectHandle image = pdf.newStream(noise);
        image.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
        image.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
        image.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(largeImageBytes / 3 / 4096));
        image.getDict().replaceKey("/Height", QPDFObjectHandle::newInteger(4096));
        image.getDict().replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceRGB"));
        image.getDict().replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
        QPDFObjectHandle first = pages.getAllPages().at(0).getObjectHandle();
        QPDFObjectHandle withImage = resources.shallowCopy();
        withImage.replaceKey("/XObject", QPDFObjectHandle::parse("<< >>"));
        withImage.getKey("/XObject").replaceKey("/Im0", image);
        first.replaceKey("/Resources", withImage);
        QPDFWriter largeWriter(pdf, large.c_str());
        largeWriter.setCompressStreams(false);
        largeWriter.write();
    }

    ~Files() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    fs::path output(const std::string& name) const { return folder / name; }
};

const Files& files() {
    static const Files made;
    return made;
}

bool run(const std::vector<std::string>& arguments) { return testing_support::runQuietly(arguments); }

void BM_PDFPagesRead(benchmark::State& state) {
    const std::string source = files().source.string();
    for (auto _ : state) {
        const std::optional<plumeo::PDFPages> pages = plumeo::PDFPages::read(source);
        if (!pages || pages->count() != pageCount) {
            state.SkipWithError("the pages were not read");
            break;
        }
        benchmark::DoNotOptimize(pages);
    }
}

void BM_QPDFShowNPages(benchmark::State& state) {
    for (auto _ : state) {
        if (!run({"qpdf", "--show-npages", files().source.string()})) {
            state.SkipWithError("qpdf did not run to the end");
            break;
        }
    }
}

platform::OwnedDescriptor openForReading(const fs::path& file) {
    platform::OwnedDescriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened) throw std::system_error(errno, std::generic_category(), file.string());
    return opened;
}

long long sizeOf(const platform::OwnedDescriptor& file) {
    struct stat status {};
    return ::fstat(file.get(), &status) == 0 ? status.st_size : -1;
}

// As the print desk writes it: from the open source into an unnamed file.
void BM_ShrunkPDFWrite(benchmark::State& state) {
    const platform::OwnedDescriptor source = openForReading(files().source);
    long long bytes = 0;
    for (auto _ : state) {
        const platform::OwnedDescriptor copy = platform::createUnnamedFile(files().folder);
        if (!plumeo::ShrunkPDF::write(source.get(), 0.9, a4, copy.get()).written) {
            state.SkipWithError("the shrunk copy was not written");
            break;
        }
        bytes = sizeOf(copy);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

// What the print desk adds before a 100 MB PDF goes to CUPS: its bytes
// copied into an unnamed private file on the PDF's own file system (as the
// user's caches and documents usually share one) and the copy's pages
// counted.
void BM_SnapshotOfA100MBPDF(benchmark::State& state) {
    const platform::OwnedDescriptor source = openForReading(files().large);
    for (auto _ : state) {
        const platform::OwnedDescriptor copy = platform::createUnnamedFile(files().folder);
        const bool copied = platform::copyWholeFile(source.get(), copy.get());
        const std::optional<plumeo::PDFPages> pages = plumeo::PDFPages::read(copy.get());
        if (!copied || sizeOf(copy) != sizeOf(source) || !pages || pages->count() != pageCount) {
            state.SkipWithError("the snapshot was not taken");
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(sizeOf(source));
}

// Counting the pages of the same 100 MB PDF without a copy, for comparison.
void BM_PDFPagesReadOfA100MBPDF(benchmark::State& state) {
    const platform::OwnedDescriptor source = openForReading(files().large);
    for (auto _ : state) {
        const std::optional<plumeo::PDFPages> pages = plumeo::PDFPages::read(source.get());
        if (!pages || pages->count() != pageCount) {
            state.SkipWithError("the pages were not read");
            break;
        }
    }
}

// How long a damaged file holds its reader (a label holds one of the
// agent's two workers): a file of the given MiB full of object headers and
// nothing else, which qpdf searches again and again for a trailer before it
// gives up. Up to the repair limit of 16 MiB it is searched in memory;
// beyond it, refused at once.
void BM_PDFDocumentOpenOfADamagedFile(benchmark::State& state) {
    const fs::path file = files().output("damaged-" + std::to_string(state.range(0)) + ".pdf");
    std::string pdf = "%PDF-1.7\n";
    for (int object = 1; pdf.size() < (static_cast<std::size_t>(state.range(0)) << 20) - 32; ++object) {
        pdf += std::to_string(object) + " 0 obj\n";
    }
    platform::writeNewFile(file, pdf);
    for (auto _ : state) {
        if (platform::PDFDocument::open(file)) {
            state.SkipWithError("the damaged file was read");
            break;
        }
    }
    fs::remove(file);
}

void BM_QPDFCopy(benchmark::State& state) {
    const fs::path copy = files().output("copied.pdf");
    for (auto _ : state) {
        if (!run({"qpdf", files().source.string(), copy.string()})) {
            state.SkipWithError("qpdf did not run to the end");
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(fs::file_size(copy));
}

void BM_GhostscriptFitToA4(benchmark::State& state) {
    const fs::path copy = files().output("fitted.pdf");
    for (auto _ : state) {
        if (!run({"gs", "-q", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-dPDFFitPage", "-sPAPERSIZE=a4", "-o",
                  copy.string(), files().source.string()})) {
            state.SkipWithError("Ghostscript did not run to the end");
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(fs::file_size(copy));
}

BENCHMARK(BM_PDFPagesRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QPDFShowNPages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShrunkPDFWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SnapshotOfA100MBPDF)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PDFPagesReadOfA100MBPDF)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PDFDocumentOpenOfADamagedFile)->Arg(8)->Arg(16)->Arg(17)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QPDFCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GhostscriptFitToA4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
