// Handing a planned print to the print system, over a fake one.

#include "PlumeoCore/PrintTools/SubmitPrint.hpp"

#include "Platform/OwnedDescriptor.hpp"
#include "Platform/PDFReader.hpp"
#include "Support/FakePlumeoSystem.hpp"
#include "Support/TestSupport.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using testing_support::TemporaryFolder;

namespace {

// A4 from a US Letter PDF, shrunk.
plumeo::PrintPlan shrinkingPlan(const std::filesystem::path& file) {
    const plumeo::Printer::Size a4{210, 297};
    return plumeo::PrintPlan{plumeo::PrintableFile{file.string()},
                             "Office",
                             "Office printer",
                             plumeo::PrintPlan::Paper::listed({"iso_a4_210x297mm", a4}),
                             plumeo::PrintPlan::Shrink{0.94, a4},
                             false,
                             1,
                             1,
                             false};
}

}  // namespace

TEST(SubmitPrint, AShrinkThatFailsSendsNothingToThePrintSystem) {
    TemporaryFolder folder;
    const auto copies = std::get<plumeo::CopiesFolder>(plumeo::CopiesFolder::open(folder.path() / "copies"));
    const auto file = folder.path() / "letter.pdf";
    testing_support::writeFile(file, "%PDF-1.7 and nothing more");
    const platform::OwnedDescriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened);
    testing_support::FakePlumeoSystem system;

    const auto submitted = plumeo::submit(shrinkingPlan(file), system, opened.get(), copies);

    ASSERT_TRUE(std::holds_alternative<plumeo::SubmitRefusal>(submitted));
    const auto& refusal = std::get<plumeo::SubmitRefusal>(submitted);
    EXPECT_EQ(refusal.kind, plumeo::SubmitRefusal::Kind::couldNotShrink);
    EXPECT_EQ(refusal.reply(), "The PDF could not be shrunk to fit the paper. Nothing was printed.");
    EXPECT_EQ(system.requests, 0);
    EXPECT_TRUE(system.submissions.empty());
    EXPECT_TRUE(std::filesystem::is_empty(copies.path()));
}

// Past the file-size limit the reader's write fails with EFBIG, which names
// the folder and the cause, rather than the reader dying of SIGXFSZ with
// nothing said.
TEST(SubmitPrint, AShrunkCopyTheFolderCannotHoldIsRefusedNamingTheFolderAndTheCause) {
    TemporaryFolder folder;
    const auto copies = std::get<plumeo::CopiesFolder>(plumeo::CopiesFolder::open(folder.path() / "copies"));
    const auto file = folder.path() / "letter.pdf";
    testing_support::writeFile(file, testing_support::samplePDF({{612, 792}}));
    const platform::OwnedDescriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened);
    testing_support::FakePlumeoSystem system;

    // The reader's own checked copy is made before the limit, which would
    // keep it out.
    ASSERT_EQ(platform::pdfReaderFault(), std::nullopt);
    plumeo::SubmitResult submitted;
    {
        // The limit passes to the reader, which writes the copy.
        const testing_support::FileSizeLimit limit(256);
        submitted = plumeo::submit(shrinkingPlan(file), system, opened.get(), copies);
    }

    ASSERT_TRUE(std::holds_alternative<plumeo::SubmitRefusal>(submitted));
    EXPECT_EQ(std::get<plumeo::SubmitRefusal>(submitted).reply(),
              "The PDF could not be shrunk to fit the paper: Pelmora Plumeo could not keep the shrunk copy in " +
                  copies.path().string() +
                  ": File too large. Nothing was printed. Ask the user to make room on that disk, or to make that "
                  "folder one of their own that they can write to, then print again.");
    EXPECT_TRUE(system.submissions.empty());
}
