// Handing a planned print to the print system, over a fake one.

#include "PlumeoCore/PrintTools/SubmitPrint.hpp"

#include "Platform/OwnedDescriptor.hpp"
#include "Support/FakePlumeoSystem.hpp"
#include "Support/TestSupport.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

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

struct FailedShrink {
    std::string name;
    std::string contents;      // of the file open for the copy
    bool temporaryFolderWorks;  // else a file stands where the folder should be
};

}  // namespace

TEST(SubmitPrint, AShrinkThatFailsSendsNothingToThePrintSystem) {
    const std::vector<FailedShrink> cases{
        {"no place for the copy", testing_support::samplePDF({{612, 792}}), false},
        {"a file that is no PDF", "%PDF-1.7 and nothing more", true},
    };
    for (const auto& given : cases) {
        SCOPED_TRACE(given.name);
        TemporaryFolder folder;
        const auto runtime = folder.path() / "runtime";
        if (given.temporaryFolderWorks) {
            std::filesystem::create_directory(runtime);
        } else {
            testing_support::writeFile(runtime, "");
        }
        testing_support::ScopedEnvironment runtimeFolder{"XDG_RUNTIME_DIR", runtime.string()};
        const auto file = folder.path() / "letter.pdf";
        testing_support::writeFile(file, given.contents);
        const platform::OwnedDescriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(opened);
        testing_support::FakePlumeoSystem system;

        const auto submitted = plumeo::submit(shrinkingPlan(file), system, opened.get());

        ASSERT_TRUE(std::holds_alternative<plumeo::SubmitRefusal>(submitted));
        const auto& refusal = std::get<plumeo::SubmitRefusal>(submitted);
        EXPECT_EQ(refusal.kind, plumeo::SubmitRefusal::Kind::couldNotShrink);
        EXPECT_EQ(refusal.reply(), "The PDF could not be shrunk to fit the paper. Nothing was printed.");
        EXPECT_EQ(system.requests, 0);
        EXPECT_TRUE(system.submissions.empty());
        if (given.temporaryFolderWorks) {
            EXPECT_TRUE(std::filesystem::is_empty(runtime));
        }
    }
}
