// PDFs read through the guarded reader: the pages' entries as the page tree
// gives them, and hostile files refused at once.

#include "Platform/PDFDocument.hpp"

#include "Platform/FileSystem.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::PDFBox;
using platform::PDFDocument;
using platform::PDFPage;
using testing_support::pdfOfObjects;
using testing_support::TemporaryFolder;

// The same box as PDF source and as the value expected from it, so the two must change together.
// In points, 288 by 432 is 4 by 6 inches.
const std::string labelBox = "/MediaBox [0 0 288 432]";
const PDFBox label{0, 0, 288, 432};

// The PDF is given as a function, so that a tree of 50,000 levels is built only when its own case
// runs and not when the table of cases is set up.
struct TreeCase {
    std::string name;
    std::function<std::string()> pdf;
    std::optional<std::size_t> pages;  // nothing: refused
};

// GoogleTest finds this by argument-dependent lookup and names the case with it; otherwise it
// would print the struct's raw bytes.
void PrintTo(const TreeCase& tree, std::ostream* out) { *out << tree.name; }

class PDFDocumentTreeTest : public testing::TestWithParam<TreeCase> {};

TEST_P(PDFDocumentTreeTest, OpensOnlyATreeOfSaneDepthThatListsEachNodeOnce) {
    TemporaryFolder folder;
    const fs::path file = folder.path() / "tree.pdf";
    testing_support::writeFile(file, GetParam().pdf());

    const std::optional<PDFDocument> document = PDFDocument::open(file);

    // Stops the test on a mismatch, so that below an open document always comes with an expected
    // count to dereference.
    ASSERT_EQ(document.has_value(), GetParam().pages.has_value());
    if (document) {
        EXPECT_EQ(document->pageCount(), *GetParam().pages);
        EXPECT_EQ(document->page(0), (PDFPage{label, std::nullopt, std::nullopt}));
    }
}

// Two pages below the root, the second given by `secondKid`.
std::string twoKids(const std::string& secondKid) {
    // Objects are numbered from 1 in the order given: 2 is the root, 3 the first page, 4 an inner
    // node that lists page 3 again, 5 another page. So "5 0 R" makes a sound tree of two pages, "3
    // 0 R" lists one page twice, "4 0 R" reaches it a second time one level down, and "2 0 R"
    // makes the root its own kid. Objects that are not referred to stay in the file but outside
    // the tree.
    return pdfOfObjects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 2 /Kids [3 0 R " + secondKid +
                                                                  "] >>",
                         "<< /Type /Page /Parent 2 0 R " + labelBox + " >>",
                         "<< /Type /Pages /Count 1 /Parent 2 0 R /Kids [3 0 R] >>",
                         "<< /Type /Page /Parent 2 0 R " + labelBox + " >>"});
}

// The cases of 256 and 257 levels hold the depth limit from both sides: the first opens with its
// one page, the second is refused. TwoPages does the same for the repeated and looping kids, being
// the same file but for the second kid, which shows that the refusals are not due to the rest of
// it.
INSTANTIATE_TEST_SUITE_P(
    Trees, PDFDocumentTreeTest,
    testing::Values(
        // qpdf walks the tree by recursion, past the end of a thread's stack.
        TreeCase{"FiftyThousandLevels", [] { return testing_support::pdfWithPageTreeOfDepth(50'000, labelBox); },
                 std::nullopt},
        TreeCase{"FiftyThousandLevelsNamedFromTheBottom",
                 [] { return testing_support::pdfWithPageTreeOfDepth(50'000, labelBox, true); }, std::nullopt},
        TreeCase{"TwoHundredFiftySevenLevels",
                 [] { return testing_support::pdfWithPageTreeOfDepth(257, labelBox); }, std::nullopt},
        TreeCase{"TwoHundredFiftySixLevels", [] { return testing_support::pdfWithPageTreeOfDepth(256, labelBox); },
                 1},
        TreeCase{"TwoHundredFiftySixLevelsNamedFromTheBottom",
                 [] { return testing_support::pdfWithPageTreeOfDepth(256, labelBox, true); }, 1},
        // qpdf makes a copy of a page for each listing after the first.
        TreeCase{"OnePageListedHundredThousandTimes",
                 [] { return testing_support::pdfListingOnePage(100'000, labelBox); }, std::nullopt},
        TreeCase{"OnePageListedTwice", [] { return twoKids("3 0 R"); }, std::nullopt},
        TreeCase{"OnePageListedAgainFurtherDown", [] { return twoKids("4 0 R"); }, std::nullopt},
        TreeCase{"TwoPages", [] { return twoKids("5 0 R"); }, 2},
        TreeCase{"KidsInALoop", [] { return twoKids("2 0 R"); }, std::nullopt}),
    [](const testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

// The pageEntries go into the page itself and the treeEntries into the root, two levels up. In
// expected, an empty field stands for an entry that is absent or cannot be used.
struct EntriesCase {
    std::string name;
    std::string pageEntries;
    std::string treeEntries;
    PDFPage expected;
};

void PrintTo(const EntriesCase& entries, std::ostream* out) { *out << entries.name; }

class PDFDocumentEntriesTest : public testing::TestWithParam<EntriesCase> {};

TEST_P(PDFDocumentEntriesTest, GivesThePagesOwnEntriesElseThoseOfItsParents) {
    TemporaryFolder folder;
    const fs::path file = folder.path() / "page.pdf";
    // The page below an inner node below the root, which has the tree's
    // entries: the page inherits them through its parent's parent.
    testing_support::writeFile(
        file, pdfOfObjects({"<< /Type /Catalog /Pages 2 0 R >>",
                            "<< /Type /Pages /Count 1 /Kids [3 0 R] " + GetParam().treeEntries + " >>",
                            "<< /Type /Pages /Count 1 /Parent 2 0 R /Kids [4 0 R] >>",
                            "<< /Type /Page /Parent 3 0 R " + GetParam().pageEntries + " >>"}));

    const std::optional<PDFDocument> document = PDFDocument::open(file);

    ASSERT_TRUE(document.has_value());
    // Must hold before page(0) is asked for below.
    ASSERT_EQ(document->pageCount(), 1u);
    EXPECT_EQ(document->page(0), GetParam().expected);
}

// Boxes are put in order, so [288 432 0 0] comes out as 0, 0, 288, 432, but rotations are passed
// on as written: -90 is not turned into 270, nor 45.5 rounded to a quarter turn. "(90)" is a
// string in PDF syntax and so gives no rotation, while the page's box still counts.
INSTANTIATE_TEST_SUITE_P(
    Pages, PDFDocumentEntriesTest,
    testing::Values(
        EntriesCase{"Own", labelBox + " /CropBox [10 20 110 220] /Rotate 90", "",
                    PDFPage{label, PDFBox{10, 20, 110, 220}, 90}},
        EntriesCase{"Inherited", "", labelBox + " /CropBox [10 20 110 220] /Rotate -90",
                    PDFPage{label, PDFBox{10, 20, 110, 220}, -90}},
        EntriesCase{"OwnBeforeInherited", "/MediaBox [0 0 72 72] /Rotate 180", labelBox + " /Rotate 90",
                    PDFPage{PDFBox{0, 0, 72, 72}, std::nullopt, 180}},
        EntriesCase{"CornersInAnyOrder", "/MediaBox [288 432 0 0]", "", PDFPage{label, std::nullopt, std::nullopt}},
        EntriesCase{"RealRotation", labelBox + " /Rotate 45.5", "", PDFPage{label, std::nullopt, 45.5}},
        // The nearest entry counts, whatever it holds.
        EntriesCase{"BrokenOwnBoxHidesTheInheritedOne", "/MediaBox [0 0 288]", labelBox, PDFPage{}},
        EntriesCase{"BoxOfNames", "/MediaBox [/a /b /c /d]", "", PDFPage{}},
        EntriesCase{"RotationNotANumber", labelBox + " /Rotate (90)", "", PDFPage{label, std::nullopt, std::nullopt}}),
    [](const testing::TestParamInfo<EntriesCase>& info) { return info.param.name; });

// A valid label whose cross-reference table is not where the file says.
fs::path labelWithMovedCrossReferences(const fs::path& folder, off_t gap) {
    // The name is fixed, so a second call for the same folder gives the same path; open one file
    // before making the next.
    const fs::path file = folder / "damaged.pdf";
    testing_support::writeWithCrossReferencesMovedByAGap(file, testing_support::samplePDF({{288, 432}}), gap);
    return file;
}

// Searched on disk, a damaged file holds the reader for seconds for each
// MiB; in memory, up to the limit of 16 MiB, it is repaired within one or
// two.
TEST(PDFDocumentDamagedTest, IsRepairedOnlyUpToTheLimit) {
    TemporaryFolder folder;
    // The larger gap comes right up to the limit, the smaller one stays a MiB below it.
    for (const off_t gap : {off_t{15} << 20, off_t{16} << 20}) {
        // The 1024 bytes taken off make room for the PDF itself: a gap of 16,777,216 - 1024 =
        // 16,776,192 bytes keeps the whole file within 16 MiB.
        const std::optional<PDFDocument> document =
            PDFDocument::open(labelWithMovedCrossReferences(folder.path(), gap - 1024));
        ASSERT_TRUE(document.has_value()) << gap;
        EXPECT_EQ(document->page(0), (PDFPage{label, std::nullopt, std::nullopt}));
    }
    // Here the gap alone fills the limit, so the PDF's own bytes take the file past it.
    EXPECT_FALSE(PDFDocument::open(labelWithMovedCrossReferences(folder.path(), off_t{16} << 20)).has_value());
}

TEST(PDFDocumentDamagedTest, AnUndamagedFileOverTheLimitIsRead) {
    TemporaryFolder folder;
    const fs::path file = folder.path() / "large.pdf";
    // That is 4 MiB over the limit for repairs, which must not apply to a file whose
    // cross-reference table is where it should be.
    const std::size_t length = std::size_t{20} << 20;
    // The stream's /Length has to match its bytes exactly, without the newline before endstream; a
    // wrong one would be damage of its own and spoil the case.
    testing_support::writeFile(
        file, pdfOfObjects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                            "<< /Type /Page /Parent 2 0 R " + labelBox + " /Contents 4 0 R >>",
                            "<< /Length " + std::to_string(length) + " >>\nstream\n" + std::string(length, ' ') +
                                "\nendstream"}));

    const std::optional<PDFDocument> document = PDFDocument::open(file);

    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->page(0), (PDFPage{label, std::nullopt, std::nullopt}));
}

TEST(PDFDocumentTest, ReadsFromTheStartWhateverTheDescriptorsOffset) {
    TemporaryFolder folder;
    const fs::path file = folder.path() / "label.pdf";
    // The pages differ in size, so the check of page(1) also shows that the second page was not
    // mistaken for the first.
    testing_support::writeFile(file, testing_support::samplePDF({{288, 432}, {72, 72}}));
    const platform::OwnedDescriptor descriptor = platform::openRegularFileForReading(file);
    // Offset 100 is past the PDF's header line, so a reader starting from the current offset would
    // miss the beginning of the file.
    ASSERT_EQ(::lseek(descriptor.get(), 100, SEEK_SET), 100);

    const std::optional<PDFDocument> document = PDFDocument::open(descriptor.get());

    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->pageCount(), 2u);
    EXPECT_EQ(document->page(1), (PDFPage{PDFBox{0, 0, 72, 72}, std::nullopt, std::nullopt}));
}

TEST(PDFDocumentTest, OpensNothingButARegularFileAndNeverBlocks) {
    TemporaryFolder folder;
    const fs::path fifo = folder.path() / "fifo.pdf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // No writer ever opens this FIFO, so a plain open for reading would wait for good, and the
    // test would hang rather than fail.
    EXPECT_FALSE(PDFDocument::open(fifo).has_value());
    // A folder can be opened read-only on Linux, so success in opening is not enough: the kind of
    // file has to be checked too.
    EXPECT_FALSE(PDFDocument::open(folder.path()).has_value());
    EXPECT_FALSE(PDFDocument::open(folder.path() / "missing.pdf").has_value());
}

// qpdf would tell standard error about every repair it makes.
TEST(PDFDocumentTest, SaysNothingOnStandardError) {
    TemporaryFolder folder;
    const fs::path damaged = labelWithMovedCrossReferences(folder.path(), 4096);
    const fs::path large = folder.path() / "large.pdf";
    // Nothing but a header line and 20 MiB of gap: without a cross-reference table it would need
    // repair, and it is too long for that. Together with the damaged file, which is short enough,
    // it covers both a repair and a refusal.
    testing_support::writeFileWithGap(large, "%PDF-1.7\n", off_t{20} << 20, "");

    // GoogleTest reports failures on standard output, so the expectations inside add nothing to
    // the text captured.
    const std::string said = testing_support::standardErrorDuring([&] {
        EXPECT_TRUE(PDFDocument::open(damaged).has_value());
        EXPECT_FALSE(PDFDocument::open(large).has_value());
    });

    EXPECT_EQ(said, "");
}

}  // namespace
