#include "Platform/PDFReader.hpp"

#include "Platform/HeldFile.hpp"
#include "Platform/PDFReaderReply.hpp"
#include "Platform/RunCommand.hpp"

#include <errno.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

namespace {

// The reader program that usePDFReaderProgram names, when it was called.
std::optional<std::filesystem::path>& givenReader() {
    static std::optional<std::filesystem::path> given;
    return given;
}

// The reader program, opened at the hold or the first PDF and held for the
// rest of the process, and started through that descriptor: whatever later
// comes to lie at its path, this process runs the reader it first found.
// Only the one in the program's own bundle, or the one its build gave it:
// never one found in a folder that others may be able to write in.
const HeldFile& heldReader() {
    static const HeldFile held =
        givenReader() ? HeldFile::at(*givenReader()) : HeldFile::inBundle(PLUMEO_PDF_READER);
    return held;
}

// The held reader's descriptor; -1 when there is none, after one line on
// standard error that says why, at the first PDF to read, as a module that
// cannot be loaded is told at its first use.
int readerProgram() {
    static const int program = [] {
        const HeldFile& reader = heldReader();
        if (reader.descriptor() < 0) {
            std::fprintf(stderr, "%s: no PDF reader: %s\n", program_invocation_short_name, reader.failure().c_str());
        }
        return reader.descriptor();
    }();
    return program;
}

// The most a reader may answer: pages of a hundred bytes each for far more
// pages than any real PDF has.
constexpr std::size_t replyLimit = std::size_t{64} << 20;

// The whole reply of a reader that ran to its end with status 0 and said no
// more than the limit; nothing otherwise.
std::optional<std::string> replyOfReader(std::vector<std::string> arguments, std::vector<int> passed,
                                         const PDFReaderLimits& limits) {
    const int program = readerProgram();
    if (program < 0) return std::nullopt;
    arguments.insert(arguments.begin() + 1,
                     {std::to_string(limits.addressSpace), std::to_string(limits.processorTime.count())});
    // The child has no descriptor but those passed when it runs the file, so
    // the program's own goes last among them (the reader closes it first).
    passed.push_back(program);
    const std::string executable = "/proc/self/fd/" + std::to_string(2 + passed.size());
    // Nothing of this process's environment: reading needs none of it.
    const std::optional<CommandResult> result =
        runCommand(executable, arguments, {}, limits.wallTime, std::chrono::seconds(1), replyLimit, passed);
    if (!result || !result->succeeded() || result->outputCut) return std::nullopt;
    return result->output;
}

// The number's shortest text that reads back as the same double.
std::string exactText(double number) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, number).ptr;
    return std::string(text, end);
}

// The whole text as a number of at most `most`; nothing otherwise.
std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t most) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > most) return std::nullopt;
    return value;
}

// The limits lowered by the environment's setting, when it is set.
PDFReaderLimits lowered(PDFReaderLimits limits) {
    const char* setting = std::getenv("PLUMEO_PDF_READER_LIMITS");
    if (setting == nullptr) return limits;
    std::string_view text(setting);
    std::optional<std::uint64_t> values[3];
    for (std::optional<std::uint64_t>& value : values) {
        const std::size_t comma = std::min(text.find(','), text.size());
        value = wholeNumber(text.substr(0, comma), std::uint64_t{1} << 32);
        text.remove_prefix(std::min(comma + 1, text.size()));
    }
    if (values[0]) limits.addressSpace = std::min(limits.addressSpace, *values[0] << 20);
    if (values[1]) limits.processorTime = std::min(limits.processorTime, std::chrono::seconds(*values[1]));
    if (values[2]) limits.wallTime = std::min<std::chrono::milliseconds>(limits.wallTime, std::chrono::seconds(*values[2]));
    return limits;
}

}  // namespace

void holdPDFReaderProgram() { heldReader(); }

void usePDFReaderProgram(const std::filesystem::path& program) { givenReader() = program; }

PDFReaderLimits PDFReaderLimits::forPages() {
    static const PDFReaderLimits limits = lowered(PDFReaderLimits{});
    return limits;
}

PDFReaderLimits PDFReaderLimits::forShrinking() {
    static const PDFReaderLimits limits =
        lowered(PDFReaderLimits{std::uint64_t{1} << 30, std::chrono::seconds(20), std::chrono::seconds(30)});
    return limits;
}

std::optional<std::vector<PDFPage>> readPDFPages(int descriptor, PDFPagesWanted wanted,
                                                 const PDFReaderLimits& limits) {
    try {
        const std::optional<std::string> reply =
            replyOfReader({wanted == PDFPagesWanted::all ? "pages" : "first-page"}, {descriptor}, limits);
        if (!reply) return std::nullopt;
        std::optional<std::vector<PDFPage>> pages = pdf_reader_reply::decodePages(*reply);
        if (pages && wanted == PDFPagesWanted::first && pages->size() != 1) return std::nullopt;
        return pages;
    } catch (...) {
        // Out of memory for the reply, or no process to be had.
        return std::nullopt;
    }
}

pdf_reader_reply::ShrunkCopy writeShrunkPDFCopy(int source, double factor, double sheetWidthMm,
                                                double sheetHeightMm, int destination,
                                                const PDFReaderLimits& limits) {
    try {
        const std::optional<std::string> reply =
            replyOfReader({"shrink", exactText(factor), exactText(sheetWidthMm), exactText(sheetHeightMm)},
                          {source, destination}, limits);
        return reply ? pdf_reader_reply::decodeShrunkCopy(*reply) : pdf_reader_reply::ShrunkCopy{};
    } catch (...) {
        return {};
    }
}

}  // namespace platform
