// Handing a planned print to the print system, over a fake one.

#include "PlumeoCore/PrintTools/SubmitPrint.hpp"

#include "Platform/OwnedDescriptor.hpp"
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

struct FailedShrink {
    std::string name;
    std::string contents;  // of the file open for the copy
    // What stands where the private folder of the copies goes, if anything.
    std::function<void(const std::filesystem::path& copies)> place = [](const std::filesystem::path&) {};
};

}  // namespace

TEST(SubmitPrint, AShrinkThatFailsSendsNothingToThePrintSystem) {
    const auto letter = testing_support::samplePDF({{612, 792}});
    const std::vector<FailedShrink> cases{
        {"a file in the folder's place", letter,
         [](const std::filesystem::path& copies) { testing_support::writeFile(copies, ""); }},
        {"a folder that others can enter", letter,
         [](const std::filesystem::path& copies) {
             std::filesystem::create_directory(copies);
             std::filesystem::permissions(copies, std::filesystem::perms(0755));
         }},
        {"a link to a private folder", letter,
         [](const std::filesystem::path& copies) {
             std::filesystem::create_directory(copies.parent_path() / "elsewhere");
             std::filesystem::permissions(copies.parent_path() / "elsewhere", std::filesystem::perms(0700));
             std::filesystem::create_directory_symlink("elsewhere", copies);
         }},
        {"a file that is no PDF", "%PDF-1.7 and nothing more"},
    };
    for (const auto& given : cases) {
        SCOPED_TRACE(given.name);
        TemporaryFolder folder;
        const auto caches = folder.path() / "cache";
        std::filesystem::create_directory(caches);
        const auto copies = caches / "co.pelmora.plumeo";
        given.place(copies);
        testing_support::ScopedEnvironment cachesFolder{"XDG_CACHE_HOME", caches.string()};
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
        if (std::filesystem::is_directory(std::filesystem::symlink_status(copies))) {
            EXPECT_TRUE(std::filesystem::is_empty(copies));
        }
    }
}
