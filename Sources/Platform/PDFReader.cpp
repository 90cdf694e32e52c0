#include "Platform/PDFReader.hpp"

#include "Platform/HeldFile.hpp"
#include "Platform/HeldModule.hpp"
#include "Platform/PDFReaderReply.hpp"
#include "Platform/RunCommand.hpp"

#include "PDFReaderBuildID.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

namespace {

// The reader program that usePDFReaderProgram names, when it was called.
std::optional<std::filesystem::path>& givenReader() {
    static std::optional<std::filesystem::path> given;
    return given;
}

// The reader program, opened at the hold or the first PDF and held for the
// rest of the process: whatever later comes to lie at its path, this
// process reads with the reader it first found. The one beside the
// program, wherever it is installed, or the one its build gave it.
const HeldFile& heldReader() {
    static const HeldFile held =
        givenReader() ? HeldFile::at(*givenReader()) : HeldFile::besideProgram(PLUMEO_PDF_READER);
    return held;
}

// One line on standard error that says why no reader can be used.
void sayNoReader(const std::string& why) {
    std::fprintf(stderr, "%s: no PDF reader: %s\n", program_invocation_short_name, why.c_str());
}

// Why the held reader may not be run by this process, as the kernel's exec
// would refuse it (its mode, a file system mounted noexec), which running
// it from its copy would not ask; empty when it may.
std::string notToBeRun(const HeldFile& reader) {
    const std::string file = "/proc/self/fd/" + std::to_string(reader.descriptor());
    if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return {};
    return reader.name() + " is not executable (" + std::strerror(errno) + ")";
}

// The checked copy of the held reader that every read runs, or why there is
// none: checked at the first PDF to read, and said then, as a module that
// cannot be loaded is told at its first use. A file of another build is
// never run, wherever it lies and whoever put it there.
const CheckedCopy& readerProgram() {
    static const CheckedCopy program = [] {
        const HeldFile& reader = heldReader();
        std::string refused = reader.descriptor() < 0 ? reader.failure() : notToBeRun(reader);
        CheckedCopy checked = refused.empty() ? checkedCopyOfHeldFile(reader, pdfReaderBuildID)
                                              : CheckedCopy{{}, std::move(refused)};
        if (!checked.descriptor) sayNoReader(checked.failure);
        return checked;
    }();
    return program;
}

// The status with which a reader that never ran ends: the dynamic loader's
// when it cannot load the reader's libraries (the reader's own are 0 to 3).
constexpr int couldNotRun = 127;

// Why the last start of the reader failed; nothing when it ran. Said on
// standard error the first time only.
struct LastStart {
    std::mutex mutex;
    std::optional<std::string> failure;
    bool said = false;
};
LastStart& lastStart() {
    static LastStart last;
    return last;
}

void noteStart(std::optional<std::string> failure) {
    LastStart& last = lastStart();
    const std::lock_guard lock(last.mutex);
    if (failure && !last.said) {
        sayNoReader(*failure);
        last.said = true;
    }
    last.failure = std::move(failure);
}

// The first line of what a reader that could not run said, for the cause.
std::string firstLine(const std::string& output) {
    const std::string line = output.substr(0, output.find('\n'));
    return line.empty() ? "exit status " + std::to_string(couldNotRun) : line;
}

// The most a reader may answer: pages of a hundred bytes each for far more
// pages than any real PDF has.
constexpr std::size_t replyLimit = std::size_t{64} << 20;

// The whole reply of a reader that ran to its end with status 0 and said no
// more than the limit; nothing otherwise.
std::optional<std::string> replyOfReader(std::vector<std::string> arguments, std::vector<int> passed,
                                         const PDFReaderLimits& limits) {
    const CheckedCopy& program = readerProgram();
    if (!program.descriptor) return std::nullopt;
    arguments.insert(arguments.begin() + 1,
                     {std::to_string(limits.addressSpace), std::to_string(limits.processorTime.count())});
    // The child has no descriptor but those passed when it runs the copy, so
    // the program's own goes last among them (the reader closes it first).
    passed.push_back(program.descriptor.get());
    const std::string executable = "/proc/self/fd/" + std::to_string(2 + passed.size());
    const std::string name = heldReader().name();
    std::optional<CommandResult> result;
    try {
        // Nothing of this process's environment: reading needs none of it.
        result = runCommandOrThrow(executable, arguments, {}, limits.wallTime, std::chrono::seconds(1), replyLimit,
                                   passed);
    } catch (const std::system_error& error) {
        noteStart(name + " could not be started (" + error.code().message() + ")");
        return std::nullopt;
    }
    const bool ran = !result || result->exitStatus != couldNotRun;
    noteStart(ran ? std::nullopt : std::optional(name + " could not run: " + firstLine(result->output)));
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

std::optional<std::string> pdfReaderFault() {
    const CheckedCopy& program = readerProgram();
    if (!program.descriptor) return program.failure;
    LastStart& last = lastStart();
    const std::lock_guard lock(last.mutex);
    return last.failure;
}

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
