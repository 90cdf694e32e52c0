// PDFs read by the reader program under its limits: what a small PDF says
// comes back whole, and a PDF that is small on disk but passes a limit
// (memory, processor time, wall time) is refused, the same PDF made small
// being read.

#include "Platform/PDFReader.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/PDFReaderReply.hpp"
#include "Support/HostilePDFs.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::PDFBox;
using platform::PDFPage;
using platform::PDFPagesWanted;
using platform::PDFReaderLimits;
using testing_support::TemporaryFolder;

constexpr std::size_t mebibyte = std::size_t{1} << 20;

// The limits lowered as far as each case needs: 64 MiB of address space
// (the reader reads a small PDF in a quarter of it), a second of processor
// time, or a second on the clock.
const PDFReaderLimits lowMemory{64 * mebibyte, 20s, 60s};
const PDFReaderLimits lowProcessorTime{std::uint64_t{1} << 30, 1s, 60s};
const PDFReaderLimits lowWallTime{std::uint64_t{1} << 30, 20s, 1s};

enum class Reading { pages, firstPage, shrunkCopy };

struct HostileCase {
    std::string name;
    // The PDF, hostile or, with the same structure, small.
    std::function<std::string(bool hostile)> pdf;
    Reading reading;
    PDFReaderLimits limits;
};

void PrintTo(const HostileCase& hostile, std::ostream* out) { *out << hostile.name; }

class PDFReaderHostileTest : public testing::TestWithParam<HostileCase> {
protected:
    TemporaryFolder folder;

    // Whether the reading of the PDF gave an answer, under the case's limits
    // (but for its time on the clock when `small`, which a busy machine
    // may stretch).
    bool read(const std::string& pdf, bool small = false) {
        PDFReaderLimits limits = GetParam().limits;
        if (small) limits.wallTime = PDFReaderLimits::forShrinking().wallTime;
        const fs::path file = folder.path() / "file.pdf";
        testing_support::writeFile(file, pdf);
        const platform::OwnedDescriptor source = platform::openRegularFileForReading(file);
        switch (GetParam().reading) {
            case Reading::pages:
                return platform::readPDFPages(source.get(), PDFPagesWanted::all, limits).has_value();
            case Reading::firstPage:
                return platform::readPDFPages(source.get(), PDFPagesWanted::first, limits).has_value();
            case Reading::shrunkCopy: {
                const platform::OwnedDescriptor copy = platform::createUnnamedFile(folder.path());
                return platform::writeShrunkPDFCopy(source.get(), 0.7, 210, 297, copy.get(), limits).written;
            }
        }
        return false;
    }
};

long peakResidentKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

TEST_P(PDFReaderHostileTest, IsRefusedPastItsLimitAndReadWhenSmall) {
    EXPECT_TRUE(read(GetParam().pdf(false), true));
    const std::string hostile = GetParam().pdf(true);
    const long peakBefore = peakResidentKiB();
    EXPECT_FALSE(read(hostile));
    // What the reader took is not this process's.
    EXPECT_LT(peakResidentKiB() - peakBefore, 16 * 1024);
    // And the next PDF is read.
    EXPECT_TRUE(read(GetParam().pdf(false), true));
}

INSTANTIATE_TEST_SUITE_P(
    PDFs, PDFReaderHostileTest,
    testing::Values(
        HostileCase{"PageTreeInAnObjectStreamInflatingPastTheMemory",
                    [](bool hostile) { return testing_support::pdfWithPagesInObjectStreamOf(hostile ? 256 * mebibyte : 0); },
                    Reading::pages, lowMemory},
        HostileCase{"FirstPageInAnObjectStreamInflatingPastTheMemory",
                    [](bool hostile) { return testing_support::pdfWithPagesInObjectStreamOf(hostile ? 256 * mebibyte : 0); },
                    Reading::firstPage, lowMemory},
        HostileCase{"DirectPagesPastTheMemory",
                    [](bool hostile) { return testing_support::pdfWithDirectPages(hostile ? 300'000 : 3); },
                    Reading::firstPage, lowMemory},
        HostileCase{"ContentPastTheProcessorTime",
                    [](bool hostile) { return testing_support::pdfWithContentOf(hostile ? 200 * mebibyte : 6000); },
                    Reading::shrunkCopy, lowProcessorTime},
        HostileCase{"ContentPastTheWallTime",
                    [](bool hostile) { return testing_support::pdfWithContentOf(hostile ? 200 * mebibyte : 6000); },
                    Reading::shrunkCopy, lowWallTime}),
    [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// The reader past its processor time, run as the programs run it but with
// no limit on core files, as a person may have set in the shell that started
// the AI app: it dies of SIGXCPU, whose default is to dump core, and must
// leave no core, neither in its working folder (where the kernel's pattern
// "core" would put it) nor through a pipe to a core handler (the pattern
// "|…", for which only the wait status tells).
TEST(PDFReaderTest, PastItsProcessorTimeDumpsNoCore) {
    const std::string pattern = platform::readWholeFile("/proc/sys/kernel/core_pattern").value_or("unknown");
    SCOPED_TRACE("core_pattern: " + pattern);
    TemporaryFolder files;
    TemporaryFolder working;
    testing_support::writeFile(files.path() / "poster.pdf", testing_support::pdfWithContentOf(200 * mebibyte));
    const std::string script =
        R"(ulimit -c unlimited && cd "$1" && exec "$2" shrink 1073741824 1 0.7 210 297 3<"$3" 4<>"$4")";
    const std::vector<std::string> arguments{"sh",
                                             "-c",
                                             script,
                                             "sh",
                                             working.path().string(),
                                             testing_support::builtPDFReader().string(),
                                             (files.path() / "poster.pdf").string(),
                                             (files.path() / "copy.pdf").string()};
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t reader = -1;
    ASSERT_EQ(::posix_spawn(&reader, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);

    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_TRUE(WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL) << WTERMSIG(status);
    EXPECT_FALSE(WCOREDUMP(status));
    EXPECT_EQ(testing_support::namesIn(working.path()), std::vector<std::string>{});
}

TEST(PDFReaderTest, GivesEveryPagesEntriesOrTheFirstsOnly) {
    TemporaryFolder folder;
    const fs::path file = folder.path() / "file.pdf";
    testing_support::writeFile(
        file, testing_support::pdfOfObjects({"<< /Type /Catalog /Pages 2 0 R >>",
                                             "<< /Type /Pages /Count 2 /Kids [3 0 R 4 0 R] /Rotate 90 >>",
                                             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 432.5] >>",
                                             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                                             "/CropBox [10 20 600 780] /Rotate -0.25 >>"}));
    const platform::OwnedDescriptor source = platform::openRegularFileForReading(file);
    const PDFPage first{PDFBox{0, 0, 288, 432.5}, std::nullopt, 90};
    const PDFPage second{PDFBox{0, 0, 612, 792}, PDFBox{10, 20, 600, 780}, -0.25};
    EXPECT_EQ(platform::readPDFPages(source.get(), PDFPagesWanted::all), (std::vector<PDFPage>{first, second}));
    EXPECT_EQ(platform::readPDFPages(source.get(), PDFPagesWanted::first), (std::vector<PDFPage>{first}));
}

TEST(PDFReaderTest, APDFWithoutPagesOrNotAPDFIsNothing) {
    TemporaryFolder folder;
    for (const std::string& contents :
         {testing_support::pdfOfObjects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 0 /Kids [] >>"}),
          std::string("%PDF-1.4\nnot a PDF\n")}) {
        testing_support::writeFile(folder.path() / "file.pdf", contents);
        const platform::OwnedDescriptor source = platform::openRegularFileForReading(folder.path() / "file.pdf");
        EXPECT_EQ(platform::readPDFPages(source.get(), PDFPagesWanted::all), std::nullopt);
        // The reader ran and refused it: the PDF's fault, not the reader's.
        EXPECT_EQ(platform::pdfReaderFault(), std::nullopt);
    }
}

// The reader started while a library it loads cannot be loaded: hidden by
// an empty file in a mount namespace of this test's own, once this process
// has loaded the library itself. The dynamic loader ends the reader with
// status 127, which is the reader's fault, said once on standard error;
// once the reader runs again, a read that gives nothing is the PDF's own.
TEST(PDFReaderTest, AReaderThatCannotRunIsAFaultUntilItRunsAgain) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "no mount namespace of the test's own: " << std::strerror(errno);
    }
    TemporaryFolder folder;
    testing_support::writeFile(folder.path() / "file.pdf", testing_support::samplePDF());
    const platform::OwnedDescriptor source = platform::openRegularFileForReading(folder.path() / "file.pdf");
    ASSERT_EQ(::mount("/dev/null", LIBRARY_OF_THE_READER, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    testing::internal::CaptureStderr();
    const auto unread = platform::readPDFPages(source.get(), PDFPagesWanted::all);
    const auto unreadAgain = platform::readPDFPages(source.get(), PDFPagesWanted::first);
    const std::optional<std::string> fault = platform::pdfReaderFault();
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_EQ(::umount(LIBRARY_OF_THE_READER), 0) << std::strerror(errno);

    EXPECT_EQ(unread, std::nullopt);
    EXPECT_EQ(unreadAgain, std::nullopt);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->rfind("pelmora-plumeo-pdf-reader could not run: ", 0), 0u) << *fault;
    EXPECT_NE(fault->find("error while loading shared libraries"), std::string::npos) << *fault;
    EXPECT_EQ(said, std::string(program_invocation_short_name) + ": no PDF reader: " + *fault + "\n");

    EXPECT_NE(platform::readPDFPages(source.get(), PDFPagesWanted::all), std::nullopt);
    EXPECT_EQ(platform::pdfReaderFault(), std::nullopt);
}

TEST(PDFReaderTest, ReadsPagesInSecondsAndShrinksInTens) {
    // The test programs run without the setting that lowers them.
    EXPECT_EQ(PDFReaderLimits::forPages().addressSpace, std::uint64_t{1} << 30);
    EXPECT_EQ(PDFReaderLimits::forPages().processorTime, 5s);
    EXPECT_EQ(PDFReaderLimits::forPages().wallTime, 10s);
    EXPECT_EQ(PDFReaderLimits::forShrinking().addressSpace, std::uint64_t{1} << 30);
    EXPECT_EQ(PDFReaderLimits::forShrinking().processorTime, 20s);
    EXPECT_EQ(PDFReaderLimits::forShrinking().wallTime, 30s);
}

namespace {

struct ReplyCase {
    std::string name;
    std::string reply;
    bool decodes;
};

void PrintTo(const ReplyCase& reply, std::ostream* out) { *out << reply.name; }

class PDFReaderReplyTest : public testing::TestWithParam<ReplyCase> {};

const std::string page = R"({"cropBox":null,"mediaBox":[0,0,612,792],"rotate":null})";

}  // namespace

TEST_P(PDFReaderReplyTest, DecodesOnlyAWholeReply) {
    EXPECT_EQ(platform::pdf_reader_reply::decodePages(GetParam().reply).has_value(), GetParam().decodes);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PDFReaderReplyTest,
    testing::Values(ReplyCase{"OnePage", "{\"pages\":1}\n" + page + "\n", true},
                    ReplyCase{"NoPages", "{\"pages\":0}\n", false},
                    ReplyCase{"FewerPagesThanSaid", "{\"pages\":2}\n" + page + "\n", false},
                    ReplyCase{"MorePagesThanSaid", "{\"pages\":1}\n" + page + "\n" + page + "\n", false},
                    ReplyCase{"CutShort", "{\"pages\":1}\n" + page, false},
                    ReplyCase{"ABoxOfThreeNumbers",
                              "{\"pages\":1}\n{\"cropBox\":null,\"mediaBox\":[0,0,612],\"rotate\":null}\n", false},
                    ReplyCase{"AnotherMember",
                              "{\"pages\":1}\n{\"cropBox\":null,\"mediaBox\":null,\"rotate\":null,\"x\":1}\n",
                              false},
                    ReplyCase{"RotationAsText",
                              "{\"pages\":1}\n{\"cropBox\":null,\"mediaBox\":null,\"rotate\":\"90\"}\n", false},
                    ReplyCase{"ANegativeCount", "{\"pages\":-1}\n", false},
                    ReplyCase{"Nothing", "", false}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });
