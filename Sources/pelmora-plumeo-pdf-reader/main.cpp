// The PDF reader: reads one PDF that others made, under limits it sets on
// itself before it reads a byte, and writes what it found to its standard
// output (see Platform/PDFReaderReply.hpp). The programs start it for every
// such PDF (Platform/PDFReader.hpp), so that a PDF that takes gigabytes or
// minutes to read ends this process, never theirs.
//
//   pelmora-plumeo-pdf-reader pages|first-page ADDRESS-SPACE CPU-SECONDS
//   pelmora-plumeo-pdf-reader shrink ADDRESS-SPACE CPU-SECONDS FACTOR WIDTH-MM HEIGHT-MM
//
// The PDF is open at descriptor 3, the shrunk copy's file at descriptor 4;
// the next one, this program's own file that it was started through, is
// closed at once.
// Exit status 0 with the answer (also when the shrunk copy's file could not
// be written: the answer then says why); 1 when the PDF cannot be read or
// shrunk; 2 for wrong arguments; 3 when the limits cannot be set (or core
// dumps turned off).

#include "Platform/FileSystem.hpp"
#include "Platform/PDFDocument.hpp"
#include "Platform/PDFReaderReply.hpp"
#include "PlumeoCore/PrintTools/ShrunkPDFDrawing.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int pdf = 3;
constexpr int copy = 4;

template <typename Number>
std::optional<Number> numberIn(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Past its processor time the reader dies of SIGXCPU, whose default is to
// dump core: with the core limit that the AI app's shell may have raised, a
// core of up to its whole address space in the app's working folder, or
// handed to the system's core handler. None of either, whatever the limit
// it was started with.
bool dumpsNoCore() {
    const rlimit none{0, 0};
    return ::setrlimit(RLIMIT_CORE, &none) == 0 && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

bool limited(std::uint64_t addressSpace, std::uint64_t processorSeconds) {
    // The hard limits too, so that nothing here can raise them again; past
    // the soft CPU limit SIGXCPU ends the process, a second later SIGKILL.
    const rlimit memory{addressSpace, addressSpace};
    const rlimit processor{processorSeconds, processorSeconds + 1};
    return ::setrlimit(RLIMIT_AS, &memory) == 0 && ::setrlimit(RLIMIT_CPU, &processor) == 0;
}

// The pages' entries; nothing when there are none or one cannot be read.
std::optional<std::vector<platform::PDFPage>> pagesOf(bool onlyTheFirst) {
    const std::optional<platform::PDFDocument> document = platform::PDFDocument::open(pdf);
    if (!document || document->pageCount() == 0) return std::nullopt;
    std::vector<platform::PDFPage> pages;
    const std::size_t count = onlyTheFirst ? 1 : document->pageCount();
    for (std::size_t index = 0; index < count; ++index) {
        std::optional<platform::PDFPage> page = document->page(index);
        if (!page) return std::nullopt;
        pages.push_back(*page);
    }
    return pages;
}

int answer(std::string_view reply) { return platform::writeAll(STDOUT_FILENO, reply) ? 0 : 1; }

}  // namespace

int main(int argc, char** argv) try {
    if (!dumpsNoCore()) return 3;
    // A copy written past the file-size limit fails with EFBIG, which is
    // told, rather than ending the reader with no word of why.
    std::signal(SIGXFSZ, SIG_IGN);
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (arguments.size() < 3) return 2;
    const std::string_view operation = arguments[0];
    const auto addressSpace = numberIn<std::uint64_t>(arguments[1]);
    const auto processorSeconds = numberIn<std::uint64_t>(arguments[2]);
    if (!addressSpace || !processorSeconds) return 2;
    if (!limited(*addressSpace, *processorSeconds)) return 3;
    ::close_range(operation == "shrink" ? copy + 1 : pdf + 1, ~0U, 0);

    if ((operation == "pages" || operation == "first-page") && arguments.size() == 3) {
        const auto pages = pagesOf(operation == "first-page");
        return pages ? answer(platform::pdf_reader_reply::encodePages(*pages)) : 1;
    }
    if (operation == "shrink" && arguments.size() == 6) {
        const auto factor = numberIn<double>(arguments[3]);
        const auto width = numberIn<double>(arguments[4]);
        const auto height = numberIn<double>(arguments[5]);
        if (!factor || !width || !height) return 2;
        const auto drawn = plumeo::drawShrunkPDF(pdf, *factor, *width, *height, copy);
        if (!drawn.written && drawn.writeError == 0) return 1;
        return answer(platform::pdf_reader_reply::encodeShrunkCopy(drawn));
    }
    return 2;
} catch (...) {
    // Out of memory, mostly.
    return 1;
}
