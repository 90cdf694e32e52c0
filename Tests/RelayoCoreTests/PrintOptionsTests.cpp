// A label job's page size and the CUPS options it is printed with.

#include "RelayoCore/Printing/PrintOptions.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using relayo::CUPSQueue;
using relayo::JobFailure;
using relayo::PageSize;
using relayo::PaperChoice;
using relayo::PrintOptionList;
using testing_support::TemporaryFolder;
namespace print_options = relayo::print_options;

namespace {

// A one-page PDF; the page and the page tree above it get the entries given.
std::string labelPDF(const std::string& pageEntries, const std::string& treeEntries = "") {
    // The references depend on this order: the tree is object 2 and the page object 3, numbered
    // from 1 by their place in the list. A new object therefore goes at the end.
    return testing_support::pdfOfObjects({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 " + treeEntries + " >>",
        "<< /Type /Page /Parent 2 0 R " + pageEntries + " >>",
    });
}

// One file and the size it should give. An `expected` of `std::nullopt` means that no size can be
// had from the file, which is a result of its own and not an error thrown.
struct SizeCase {
    // Becomes the end of the test's name, so it must be unique in the suite and hold only letters,
    // digits and underscores.
    std::string name;
    std::string pdf;
    std::optional<PageSize> expected;
};

// GoogleTest prints a failing parameter through this operator. Without it the message would show
// the struct's raw bytes instead of the case's name.
std::ostream& operator<<(std::ostream& stream, const SizeCase& sizeCase) { return stream << sizeCase.name; }

class PDFPageSize : public testing::TestWithParam<SizeCase> {};

TEST_P(PDFPageSize, MeasuresTheFirstPageAsPrinted) {
    TemporaryFolder folder;
    const auto file = folder.path() / "label.pdf";
    // The bytes go through a real file because `pdfPageSize` takes a path, not the contents.
    testing_support::writeFile(file, GetParam().pdf);
    EXPECT_EQ(relayo::pdfPageSize(file), GetParam().expected);
}

const std::string fourBySix = "/MediaBox [0 0 288 432]";
const PageSize upright{101.6, 152.4};
// The same page after a quarter turn either way: width and height change places.
const PageSize turned{152.4, 101.6};

// Only odd quarter turns swap the sides, so 90, 270 and -90 give `turned` and 180 does not. The
// box's corners may come in either order, and box and turn may be inherited from the page tree.
// Sizes are rounded to hundredths of a millimetre: 283.819 × 25.4 / 72 = 100.125…, which gives
// 100.13, and 141.75 points give 50.006…, which gives 50.01. With several pages the first one
// decides. A tree 100 levels deep must still be read, so a limit on depth has to lie between that
// and 50,000.
INSTANTIATE_TEST_SUITE_P(
    Files, PDFPageSize,
    testing::Values(SizeCase{"FourBySixInches", labelPDF(fourBySix), upright},
                    SizeCase{"TurnedAQuarter", labelPDF(fourBySix + " /Rotate 90"), turned},
                    SizeCase{"TurnedAHalf", labelPDF(fourBySix + " /Rotate 180"), upright},
                    SizeCase{"TurnedThreeQuarters", labelPDF(fourBySix + " /Rotate 270"), turned},
                    SizeCase{"TurnedBackAQuarter", labelPDF(fourBySix + " /Rotate -90"), turned},
                    SizeCase{"CornersInAnyOrder", labelPDF("/MediaBox [288 432 0 0]"), upright},
                    SizeCase{"BoxAndTurnFromThePageTree", labelPDF("", fourBySix + " /Rotate 90"), turned},
                    SizeCase{"ToHundredthsOfAMillimetre", labelPDF("/MediaBox [0 0 283.819 141.75]"),
                             PageSize{100.13, 50.01}},
                    // 1.905 mm and 0.635 mm: halves go away from zero.
                    SizeCase{"HalvesAwayFromZero", labelPDF("/MediaBox [0 0 5.4 1.8]"), PageSize{1.91, 0.64}},
                    SizeCase{"SeveralPages", testing_support::samplePDF({{288, 432}, {595.28, 841.89}}), upright},
                    SizeCase{"NotAPDF", "Dear customer, your parcel is on its way.\n", std::nullopt},
                    SizeCase{"Empty", "", std::nullopt},
                    SizeCase{"NoPage",
                             testing_support::pdfOfObjects({"<< /Type /Catalog /Pages 2 0 R >>",
                                                            "<< /Type /Pages /Kids [] /Count 0 >>"}),
                             std::nullopt},
                    SizeCase{"NoMediaBox", labelPDF(""), std::nullopt},
                    // qpdf would walk the tree by recursion, past the end
                    // of a worker's stack.
                    SizeCase{"PageTreeFiftyThousandLevelsDeep",
                             testing_support::pdfWithPageTreeOfDepth(50'000, fourBySix), std::nullopt},
                    // A damaged tree, for which qpdf would copy the page for
                    // each listing after the first.
                    SizeCase{"OnePageListedHundredThousandTimes",
                             testing_support::pdfListingOnePage(100'000, fourBySix), std::nullopt},
                    SizeCase{"PageTreeHundredLevelsDeep", testing_support::pdfWithPageTreeOfDepth(100, fourBySix),
                             upright}),
    [](const testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

// A 4 × 6 in label whose cross-reference table is not where the file says.
std::filesystem::path labelWithMovedCrossReferences(const std::filesystem::path& folder, off_t gap) {
    // The name is the same on each call, so a second call with the same folder writes to the same
    // path. Measure one file before making the next.
    const auto file = folder / "label.pdf";
    testing_support::writeWithCrossReferencesMovedByAGap(file, testing_support::samplePDF({{288, 432}}), gap);
    return file;
}

// Searching a damaged file on disk held a worker for many seconds; one small
// enough to search in memory is read.
TEST(PDFPageSizeOfADamagedLabel, IsReadOnlyWhenSmallEnoughToRepairInMemory) {
    TemporaryFolder folder;
    // `off_t{15} << 20` is 15 MiB, shifted in the file offset's own type. This gap is still
    // repaired and the one of 17 MiB is not, so the two lines hold the size limit between them
    // without fixing its exact value.
    EXPECT_EQ(relayo::pdfPageSize(labelWithMovedCrossReferences(folder.path(), off_t{15} << 20)), upright);
    EXPECT_EQ(relayo::pdfPageSize(labelWithMovedCrossReferences(folder.path(), off_t{17} << 20)), std::nullopt);
}

// The folder exists but nothing is written to it. A file that cannot be opened gives the same
// empty result as one that is not a PDF.
TEST(PDFPageSizeOfAMissingFile, IsNothing) {
    TemporaryFolder folder;
    EXPECT_EQ(relayo::pdfPageSize(folder.path() / "missing.pdf"), std::nullopt);
}

TEST(CustomMediaName, IsLibcupsSelfDescribingName) {
    // The arguments are hundredths of a millimetre, width first. Trailing zeros are dropped, so
    // 10160 becomes 101.6 and 10000 becomes 100, while 5001 keeps both decimals as 50.01. The size
    // stands in the name twice.
    EXPECT_EQ(print_options::customMediaName(10160, 15240), "custom_101.6x152.4mm_101.6x152.4mm");
    EXPECT_EQ(print_options::customMediaName(10000, 5001), "custom_100x50.01mm_100x50.01mm");
}

// Pins the whole list, so an option added to or taken from `actualSize` fails here. The plan cases
// below build on the same list through `actualSizeWith`.
TEST(ActualSize, PrintsAtOneHundredPercentWithoutFitting) {
    EXPECT_EQ(print_options::actualSize(),
              (PrintOptionList{{"print-scaling", "none"}, {"scaling", "100"}, {"fit-to-page", "false"}}));
}

// The plan for each kind of paper.

const std::string printer = "Shipping Desk";

// Bounds are hundredths of a millimetre, width first: 25.4 to 101.6 mm wide and 25.4 to 254 mm
// long. Passing `std::nullopt` gives a queue that takes no custom sizes, while leaving the
// argument out gives this range.
CUPSQueue labelQueue(std::optional<CUPSQueue::SizeRange> customSizes = CUPSQueue::SizeRange{{2540, 10160},
                                                                                             {2540, 25400}}) {
    CUPSQueue queue;
    queue.name = "Zebra_ZD420";
    // The first paper has a display name and the second has none. The cases need both, to show
    // that a paper is chosen by its media name and not by its display name.
    queue.media = {{"na_index-4x6_4x6in", CUPSQueue::Size{10160, 15240}, "4 × 6 Shipping Label"},
                   {"oe_2x1-label_2x1in", CUPSQueue::Size{5080, 2540}, std::nullopt}};
    queue.customSizes = customSizes;
    return queue;
}

// Expected options for a plan that names a paper: the actual-size options stay and `media` is
// added to them.
PrintOptionList actualSizeWith(const std::string& media) {
    PrintOptionList options = print_options::actualSize();
    options["media"] = media;
    return options;
}

// `size` is the text as the user sees it, with the page's own numbers and not the rounded ones: a
// width of 101.606 is refused as 101.606, not as 101.61.
JobFailure cannotPrint(const std::string& size) {
    return {printer + " can’t print a " + size + " mm page. Choose a paper in Tallyport."};
}

// Expected for a missing page size and equally for one that is not finite or too large to be put
// into a media name.
const JobFailure unreadable{"The label’s page size could not be read."};
constexpr double infinity = std::numeric_limits<double>::infinity();

// One call of `plan` and its outcome. An empty `queue` means the printer is no longer set up, and
// an empty `pageSize` that the label could not be measured, which matters only when the paper
// follows the template.
struct PlanCase {
    std::string name;
    PaperChoice paper;
    std::optional<PageSize> pageSize;
    std::optional<CUPSQueue> queue;
    std::variant<PrintOptionList, JobFailure> expected;
};

std::ostream& operator<<(std::ostream& stream, const PlanCase& planCase) { return stream << planCase.name; }

class Plan : public testing::TestWithParam<PlanCase> {};

// The options, or the sentence, as text that tells them apart.
std::string described(const std::variant<PrintOptionList, JobFailure>& plan) {
    if (const auto* failure = std::get_if<JobFailure>(&plan)) return "refused: " + failure->message;
    std::string text = "options:";
    for (const auto& [name, value] : std::get<PrintOptionList>(plan)) text += " " + name + "=" + value;
    return text;
}

TEST_P(Plan, GivesTheOptionsOrTheReason) {
    const PlanCase& planCase = GetParam();
    // The printer's name is passed apart from the queue, since the sentence for a missing queue
    // needs it when there is no queue to ask. It differs from the queue's own name, so a message
    // using the wrong one fails.
    const auto planned = print_options::plan(planCase.paper, planCase.pageSize, planCase.queue, printer);
    EXPECT_EQ(described(planned), described(planCase.expected));
}

// The order of the checks shows in the cases with two faults: a missing queue comes before a
// missing page size, and an unusable page size before missing custom sizes. Bounds are inclusive
// and compared after rounding to hundredths: 101.604 becomes 10160 and fits, 101.606 becomes 10161
// and does not. In `TemplateBeyondMediaNames`, 21474836.48 mm is 2147483648 hundredths, one above
// the largest 32-bit signed integer. Its queue allows lengths up to 2^40, so the refusal cannot
// come from the queue's range.
INSTANTIATE_TEST_SUITE_P(
    Papers, Plan,
    testing::Values(
        PlanCase{"QueueGone", PaperChoice::printerDefault(), std::nullopt, std::nullopt,
                 JobFailure{"Shipping Desk is no longer set up on this computer."}},
        PlanCase{"QueueGoneBeforeAnythingElse", PaperChoice::templateSize(), std::nullopt, std::nullopt,
                 JobFailure{"Shipping Desk is no longer set up on this computer."}},
        PlanCase{"PrinterDefault", PaperChoice::printerDefault(), std::nullopt, labelQueue(),
                 PrintOptionList{{"print-scaling", "none"}, {"scaling", "100"}, {"fit-to-page", "false"}}},
        PlanCase{"NamedPaper", PaperChoice::named("oe_2x1-label_2x1in"), std::nullopt, labelQueue(),
                 actualSizeWith("oe_2x1-label_2x1in")},
        PlanCase{"NamedPaperInAnotherCase", PaperChoice::named("NA_INDEX-4X6_4X6IN"), std::nullopt, labelQueue(),
                 JobFailure{"The paper “NA_INDEX-4X6_4X6IN” is no longer available on Shipping Desk. Choose the "
                            "paper again in Tallyport."}},
        PlanCase{"NamedByDisplayNameOnly", PaperChoice::named("4 × 6 Shipping Label"), std::nullopt, labelQueue(),
                 JobFailure{"The paper “4 × 6 Shipping Label” is no longer available on Shipping Desk. Choose "
                            "the paper again in Tallyport."}},
        PlanCase{"TemplateInRange", PaperChoice::templateSize(), PageSize{101.6, 152.4}, labelQueue(),
                 actualSizeWith("custom_101.6x152.4mm_101.6x152.4mm")},
        PlanCase{"TemplateAtTheLowerBounds", PaperChoice::templateSize(), PageSize{25.4, 25.4}, labelQueue(),
                 actualSizeWith("custom_25.4x25.4mm_25.4x25.4mm")},
        PlanCase{"TemplateAtTheUpperBounds", PaperChoice::templateSize(), PageSize{101.6, 254}, labelQueue(),
                 actualSizeWith("custom_101.6x254mm_101.6x254mm")},
        PlanCase{"TemplateRoundedIntoRange", PaperChoice::templateSize(), PageSize{101.604, 25.396}, labelQueue(),
                 actualSizeWith("custom_101.6x25.4mm_101.6x25.4mm")},
        PlanCase{"TemplateTooWide", PaperChoice::templateSize(), PageSize{101.61, 152.4}, labelQueue(),
                 cannotPrint("101.61 × 152.4")},
        PlanCase{"TemplateTooShort", PaperChoice::templateSize(), PageSize{50, 25.39}, labelQueue(),
                 cannotPrint("50 × 25.39")},
        PlanCase{"TemplateNamedUnrounded", PaperChoice::templateSize(), PageSize{101.606, 100}, labelQueue(),
                 cannotPrint("101.606 × 100")},
        PlanCase{"TemplateWithoutCustomSizes", PaperChoice::templateSize(), PageSize{101.6, 152.4},
                 labelQueue(std::nullopt), cannotPrint("101.6 × 152.4")},
        PlanCase{"TemplateWithoutPageSize", PaperChoice::templateSize(), std::nullopt, labelQueue(), unreadable},
        PlanCase{"TemplateNotANumber", PaperChoice::templateSize(), PageSize{std::nan(""), 152.4}, labelQueue(),
                 unreadable},
        PlanCase{"TemplateInfinitelyLong", PaperChoice::templateSize(), PageSize{101.6, infinity}, labelQueue(),
                 unreadable},
        PlanCase{"TemplateInfinitelyNarrow", PaperChoice::templateSize(), PageSize{-infinity, 152.4},
                 labelQueue(), unreadable},
        PlanCase{"TemplateAbsurdlyLarge", PaperChoice::templateSize(), PageSize{1e300, 1e300}, labelQueue(),
                 unreadable},
        // One hundredth more than a media name can carry.
        PlanCase{"TemplateBeyondMediaNames", PaperChoice::templateSize(), PageSize{101.6, 21474836.48},
                 labelQueue(CUPSQueue::SizeRange{{0, 10160}, {0, 1LL << 40}}), unreadable},
        PlanCase{"TemplateAbsurdWithoutCustomSizes", PaperChoice::templateSize(), PageSize{1e300, 152.4},
                 labelQueue(std::nullopt), unreadable}),
    [](const testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

}  // namespace
