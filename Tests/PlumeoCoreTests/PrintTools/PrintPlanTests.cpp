// The test target is built without the library's compile definitions; qpdf
// wants to know which smart pointer its headers should use.
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif

#include "PlumeoCore/PrintTools/PrintPlan.hpp"

#include "PlumeoCore/PrintTools/PDFPages.hpp"
#include "Support/FakePlumeoSystem.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cmath>
#include <limits>

using plumeo::PlanRefusal;
using plumeo::PrintPaper;
using plumeo::PrintPlan;
using plumeo::Printer;
using relayo::CUPSQueue;
using Kind = plumeo::PlanRefusal::Kind;

namespace {

// The queue's media give their sizes in hundredths of a millimetre, while the Printer::Paper
// constants below give the same papers in millimetres: 21000 × 29700 here is 210 × 297 in a4Paper.
// Each pair shares one name, so change both together or the comparisons with a4Paper, letterPaper
// and rollPaper stop matching.
const CUPSQueue::Media a4{"iso_a4_210x297mm", CUPSQueue::Size{21000, 29700}, std::nullopt};
const CUPSQueue::Media letter{"na_letter_8.5x11in", CUPSQueue::Size{21590, 27940}, std::nullopt};
// A paper with no size at all, which is different from a size of zero. It can be chosen by name
// but gives nothing to measure a page against.
const CUPSQueue::Media roll{"roll_current", std::nullopt, std::nullopt};
const Printer::Paper a4Paper{"iso_a4_210x297mm", Printer::Size{210, 297}};
const Printer::Paper letterPaper{"na_letter_8.5x11in", Printer::Size{215.9, 279.4}};
const Printer::Paper rollPaper{"roll_current", std::nullopt};

// Leaving out custom gives a queue that takes no custom sizes.
CUPSQueue queue(std::string name, std::vector<CUPSQueue::Media> media,
                std::optional<CUPSQueue::SizeRange> custom = std::nullopt) {
    // The members are filled by position, so this line has to follow any change in their order.
    return CUPSQueue{std::move(name), std::nullopt, {}, std::move(media), custom, false, std::nullopt};
}

// A PDF whose pages have these sizes in millimetres.
std::string pdfOf(const std::vector<std::pair<double, double>>& millimetres) {
    // samplePDF takes points, so each side is converted first: 210 mm becomes about 595.28 points.
    std::vector<std::pair<double, double>> points;
    for (const auto& [width, height] : millimetres) {
        points.emplace_back(width * plumeo::pointsPerMillimetre, height * plumeo::pointsPerMillimetre);
    }
    return testing_support::samplePDF(points);
}

struct PlanCase {
    std::string what;
    std::vector<std::pair<double, double>> pages;
    PrintPaper paper;
    std::optional<std::string> printer;
    long long copies = 1;
    bool bothSides = false;
};

// Fixture for tests that run PrintPlan::make against a fake print system. A test describes its
// pages, plan or planBox writes them to a real PDF, planFile hands that to make, and planOf or
// refusalOf unpacks the result. GoogleTest builds a new fixture for each test, so a test may
// change system freely without touching the others.
class PrintPlanning : public testing::Test {
protected:
    testing_support::TemporaryFolder folder;
    testing_support::FakePlumeoSystem system;
    // Counts the PDFs made by this fixture, so that several plans in one test don't overwrite each
    // other's file.
    int files = 0;

    PrintPlanning() {
        // Office: A4 and Letter, two-sided, custom 76.2–215.9 by 127–355.6 mm.
        // Labels: a paper without a size, one-sided. Office is the default.
        system.queues = std::vector<CUPSQueue>{
            queue("Office", {a4, letter}, CUPSQueue::SizeRange{{7620, 21590}, {12700, 35560}}),
            queue("Labels", {roll, a4}),
        };
        // Tests that pass no printer get this queue, and with it the custom limits and two-sided
        // printing.
        system.defaultName = "Office";
        // Labels gets no entry here, and the tests count on it being refused for two-sided
        // printing.
        system.twoSided["Office"] = true;
    }

    std::filesystem::path nextFile() { return folder.path() / ("page-" + std::to_string(++files) + ".pdf"); }

    // Paper comes before printer in these parameters, because each call names a paper and many
    // leave the printer out. The request itself takes the printer first, so the two must not be
    // swapped when editing the call.
    plumeo::PlanResult planFile(const std::filesystem::path& file, PrintPaper paper,
                                std::optional<std::string> printer = std::nullopt, long long copies = 1,
                                bool bothSides = false) {
        return PrintPlan::make({plumeo::PrintableFile{file}, std::move(printer), std::move(paper), copies, bothSides},
                               system);
    }

    // Page sizes are in millimetres. The file is written in full before planning starts, so make
    // reads an actual PDF and not a description of one.
    plumeo::PlanResult plan(const std::vector<std::pair<double, double>>& pages, PrintPaper paper,
                            std::optional<std::string> printer = std::nullopt, long long copies = 1,
                            bool bothSides = false) {
        const auto file = nextFile();
        testing_support::writeFile(file, pdfOf(pages));
        return planFile(file, std::move(paper), std::move(printer), copies, bothSides);
    }

    // Plans a one-page PDF whose media box is given in PDF syntax, in points.
    plumeo::PlanResult planBox(const std::string& mediaBox, PrintPaper paper,
                               std::optional<std::string> printer = std::nullopt) {
        // The page is written as raw PDF syntax because some boxes, such as one with a negative
        // corner, can't be given to pdfOf as a width and a height.
        const auto file = nextFile();
        QPDF pdf;
        pdf.emptyPDF();
        QPDFObjectHandle page =
            pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox " + mediaBox + " >>"));
        // With false as the second argument, qpdf appends the page after the existing ones. Here
        // the document is still empty, so it becomes the sole page.
        QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
        // The writer opens the file when it is constructed, and write produces the content. Both
        // must come before planFile, which reads the same path.
        QPDFWriter writer(pdf, file.c_str());
        writer.write();
        return planFile(file, std::move(paper), std::move(printer));
    }

    // Unpacks an expected refusal. If a plan was made instead, ADD_FAILURE marks the test as
    // failed but does not stop it, so a placeholder is returned. Its kind may happen to equal the
    // expected one, as in the test for copies below one, but the test still fails.
    static PlanRefusal refusalOf(const plumeo::PlanResult& result) {
        if (const auto* refused = std::get_if<PlanRefusal>(&result)) return *refused;
        ADD_FAILURE() << "a plan was made";
        return PlanRefusal{Kind::copiesBelowOne, {}, {}, {}, {}, {}, {}};
    }
    // The counterpart of refusalOf. An unexpected refusal puts its reply in the failure message,
    // which shows why no plan was made, and an empty plan is returned so that the test can go on.
    static PrintPlan planOf(const plumeo::PlanResult& result) {
        if (const auto* made = std::get_if<PrintPlan>(&result)) return *made;
        ADD_FAILURE() << "refused: " << std::get<PlanRefusal>(result).reply();
        return {};
    }
};

}  // namespace

// The page matches A4 on the default printer, so the zero copies are the sole reason to refuse.
// The request count has to stay at 0, which means the number is checked before the print system is
// consulted.
TEST_F(PrintPlanning, CopiesBelowOneAreRefusedBeforeAskingAnything) {
    EXPECT_EQ(refusalOf(plan({{210, 297}}, PrintPaper::sameSizeAsThePDF(), std::nullopt, 0)).kind,
              Kind::copiesBelowOne);
    EXPECT_EQ(system.requests, 0);
}

// Printer names are compared with their case, so "office" does not find Office. Naming a queue
// works even when there is no default printer, as the plan for Labels shows.
TEST_F(PrintPlanning, ChoosesThePrinter) {
    system.defaultName.reset();
    EXPECT_EQ(refusalOf(plan({{210, 297}}, PrintPaper::sameSizeAsThePDF())).kind, Kind::noDefaultPrinter);
    const auto notFound = refusalOf(plan({{210, 297}}, PrintPaper::sameSizeAsThePDF(), "office"));
    EXPECT_EQ(notFound.kind, Kind::printerNotFound);
    EXPECT_EQ(notFound.name, "office");
    EXPECT_EQ(planOf(plan({{210, 297}}, PrintPaper::named("iso_a4_210x297mm"), "Labels")).queue, "Labels");

    system.queues = std::vector<CUPSQueue>{};
    EXPECT_EQ(refusalOf(plan({{210, 297}}, PrintPaper::sameSizeAsThePDF())).kind, Kind::noDefaultPrinter);
    // Now both the list and the default are missing. The silent print system has to be reported
    // ahead of the missing default printer, since asking the user to choose a printer would not
    // help.
    system.queues.reset();
    EXPECT_EQ(refusalOf(plan({{210, 297}}, PrintPaper::sameSizeAsThePDF())).kind, Kind::printSystemSilent);
}

// The first request is wrong in three ways: Labels is one-sided, it has no paper called "nothing",
// and a page of 500 × 500 mm fits none of its sized papers. The reply has to be about the two
// sides, which fixes the order of the checks.
TEST_F(PrintPlanning, APrinterThatCannotPrintBothSidesIsRefusedFirst) {
    const auto refused = refusalOf(plan({{500, 500}}, PrintPaper::named("nothing"), "Labels", 1, true));
    EXPECT_EQ(refused.kind, Kind::cannotPrintBothSides);
    EXPECT_EQ(refused.printer, "Labels");
    EXPECT_TRUE(planOf(plan({{210, 297}}, PrintPaper::sameSizeAsThePDF(), "Office", 1, true)).bothSides);
}

TEST_F(PrintPlanning, APrinterProblemDoesNotStopThePlan) {
    system.problems["Office"] = "The printer is out of paper or labels.";
    EXPECT_EQ(planOf(plan({{210, 297}}, PrintPaper::sameSizeAsThePDF())).queue, "Office");
}

TEST_F(PrintPlanning, AnUnreadablePDFIsRefused) {
    const auto file = folder.path() / "fake.pdf";
    // The file starts with a PDF header but has no objects behind it, so looking at the first
    // bytes is not enough to notice the damage.
    testing_support::writeFile(file, "%PDF-1.7 but nothing else");
    const auto result =
        PrintPlan::make({plumeo::PrintableFile{file}, std::nullopt, PrintPaper::sameSizeAsThePDF(), 1, false}, system);
    EXPECT_EQ(refusalOf(result).kind, Kind::unreadablePDF);
}

// One page in millimetres and the paper that Office should give it when the user asks for the
// PDF's own size.
struct SameSizeCase {
    std::pair<double, double> page;
    std::optional<PrintPlan::Paper> paper;  // nothing: refused for want of a paper
};

// PrintPlanning is already a testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base.
class SameSizePaper : public PrintPlanning, public testing::WithParamInterface<SameSizeCase> {};

TEST_P(SameSizePaper, PicksThePaperWithinAMillimetre) {
    const auto result = plan({GetParam().page}, PrintPaper::sameSizeAsThePDF());
    if (GetParam().paper) {
        const auto made = planOf(result);
        EXPECT_EQ(made.paper, *GetParam().paper);
        // A paper picked for the page's own size never comes with a shrink, even when the page is
        // up to a millimetre larger.
        EXPECT_EQ(made.shrink, std::nullopt);
    } else {
        EXPECT_EQ(refusalOf(result).kind, Kind::noPaperOfThatSize);
    }
}

// The A4 cases cover an exact match, a page turned on its side, and the tolerance, which includes
// its edge: 211 × 298 is exactly 1 mm over on both sides. Custom sizes are not turned: 150 × 100
// is refused because 100 is below the least height of 127, although 100 × 150 is accepted. 220 ×
// 400 is above both upper limits of 215.9 and 355.6.
INSTANTIATE_TEST_SUITE_P(
    Cases, SameSizePaper,
    testing::Values(SameSizeCase{{210, 297}, PrintPlan::Paper::listed(a4Paper)},
                    SameSizeCase{{297, 210}, PrintPlan::Paper::listed(a4Paper)},
                    SameSizeCase{{210.8, 297.9}, PrintPlan::Paper::listed(a4Paper)},
                    SameSizeCase{{211, 298}, PrintPlan::Paper::listed(a4Paper)},
                    SameSizeCase{{215.9, 279.4}, PrintPlan::Paper::listed(letterPaper)},
                    // 1.20 mm from A4: no listed paper, but a custom size within the limits.
                    SameSizeCase{{211.2, 297}, PrintPlan::Paper::custom({211.2, 297})},
                    SameSizeCase{{100, 150}, PrintPlan::Paper::custom({100, 150})},
                    // Landscape custom sizes are taken only as they are.
                    SameSizeCase{{150, 100}, std::nullopt}, SameSizeCase{{220, 400}, std::nullopt}));

// The two papers are 209.5 and 210.5 mm wide, so a 210 mm page is half a millimetre from each. The
// order in the queue's list decides, which keeps the choice the same from one run to the next.
TEST_F(PrintPlanning, OfTwoPapersEquallyCloseTheFirstListedWins) {
    system.queues = std::vector<CUPSQueue>{queue(
        "Office", {{"first", CUPSQueue::Size{20950, 29700}, {}}, {"second", CUPSQueue::Size{21050, 29700}, {}}})};
    EXPECT_EQ(planOf(plan({{210, 297}}, PrintPaper::sameSizeAsThePDF())).paper.text(), "first (209.5 × 297 mm)");
}

TEST_F(PrintPlanning, ACustomSizeIsPrintedWithItsOwnMediaName) {
    const auto made = planOf(plan({{100, 150}}, PrintPaper::sameSizeAsThePDF()));
    // The media name carries the size twice, and whole millimetres are written without decimals.
    EXPECT_EQ(made.options().at("media"), "custom_100x150mm_100x150mm");
    EXPECT_TRUE(made.paperIsThePDFsSize);
    EXPECT_EQ(made.json(), *plumeo::JSONValue::decode(
                               R"({"bothSides":false,"copies":1,"pages":1,"paper":{"name":"Custom 100 × 150 mm",)"
                               R"("sizeMm":{"height":150,"width":100}},"printer":"Office","queue":"Office"})"));
}

// The first page matches A4, but the second is 40 mm wider and 56 mm higher. One page that is too
// large refuses the whole job, and the reply gives that page's size and not the first one's.
TEST_F(PrintPlanning, ALaterLargerPageIsRefusedByItsSize) {
    const auto refused = refusalOf(plan({{210, 297}, {250, 353}}, PrintPaper::sameSizeAsThePDF()));
    EXPECT_EQ(refused.kind, Kind::largerThanThePaper);
    EXPECT_EQ(refused.reply(),
              "The PDF has a page of 250 × 353 mm, larger than iso_a4_210x297mm (210 × 297 mm). Nothing was printed. "
              "Ask the user whether to shrink the PDF to fit that paper.");
}

TEST_F(PrintPlanning, ShrinksOntoThePaperOnlyWhenAPageIsLarger) {
    const auto shrunk = planOf(plan({{215.9, 279.4}}, PrintPaper::shrunkToFit("iso_a4_210x297mm")));
    // Stops the test here if there is no shrink, because the lines below read through it.
    ASSERT_TRUE(shrunk.shrink);
    // A Letter page is wider than A4 but not as high, so the width alone decides: 210 / 215.9 is
    // about 0.97267, which is reported as 97.3 percent.
    EXPECT_NEAR(shrunk.shrink->factor, 210 / 215.9, 1e-9);
    EXPECT_EQ(shrunk.shrink->percent(), 97.3);
    EXPECT_EQ(shrunk.shrink->sheet, (Printer::Size{210, 297}));
    EXPECT_FALSE(shrunk.paperIsThePDFsSize);
    EXPECT_EQ(*shrunk.json().member("shrunkToPercent"), plumeo::JSONValue(97.3));

    // The least factor over all pages, small pages included.
    const auto twoPages = planOf(plan({{100, 100}, {420, 594}}, PrintPaper::shrunkToFit("iso_a4_210x297mm")));
    EXPECT_NEAR(twoPages.shrink->factor, 0.5, 1e-9);

    // Asking to shrink is permission, not an order. A page that already fits keeps its size, and
    // the JSON then has no shrunkToPercent member at all.
    const auto fits = planOf(plan({{210, 297}}, PrintPaper::shrunkToFit("iso_a4_210x297mm")));
    EXPECT_EQ(fits.shrink, std::nullopt);
    EXPECT_TRUE(fits.paperIsThePDFsSize);
    EXPECT_EQ(fits.json().member("shrunkToPercent"), nullptr);
}

// The tolerance for a named paper is also one millimetre with its edge included. 211 × 298 passes,
// while 211.01 wide or 298.01 high is 101 hundredths over and refused. Each side is tried alone,
// so a check that looks at one side would be caught.
TEST_F(PrintPlanning, AMillimetreLargerStillFits) {
    EXPECT_EQ(planOf(plan({{211, 298}}, PrintPaper::named("iso_a4_210x297mm"))).shrink, std::nullopt);
    EXPECT_EQ(refusalOf(plan({{211.01, 297}}, PrintPaper::named("iso_a4_210x297mm"))).kind,
              Kind::largerThanThePaper);
    EXPECT_EQ(refusalOf(plan({{210, 298.01}}, PrintPaper::named("iso_a4_210x297mm"))).kind,
              Kind::largerThanThePaper);
}

TEST_F(PrintPlanning, APaperWithoutASizeIsNeverCompared) {
    // With no size to compare, even a 500 × 700 page is accepted at full size, but the plan must
    // not claim that the paper is the PDF's size.
    const auto named = planOf(plan({{500, 700}}, PrintPaper::named("roll_current"), "Labels"));
    EXPECT_EQ(named.paper, PrintPlan::Paper::listed(rollPaper));
    EXPECT_FALSE(named.paperIsThePDFsSize);
    // Shrinking is different: the factor is the paper's size divided by the page's, so it can't be
    // worked out and the request is refused.
    const auto refused = refusalOf(plan({{500, 700}}, PrintPaper::shrunkToFit("roll_current"), "Labels"));
    EXPECT_EQ(refused.kind, Kind::paperOfUnknownSize);
    EXPECT_EQ(refused.reply(),
              "The print system does not tell the size of “roll_current”, so the PDF cannot be shrunk to fit it. Choose a paper "
              "that has a size.");
}

// The name differs from a listed one in case alone. The refusal lists the printer's papers in
// queue order, so that the caller can pick an exact name.
TEST_F(PrintPlanning, APaperNameMustMatchExactly) {
    const auto refused = refusalOf(plan({{210, 297}}, PrintPaper::named("ISO_A4_210x297mm")));
    EXPECT_EQ(refused.kind, Kind::paperNotOnPrinter);
    EXPECT_EQ(refused.reply(),
              "Office has no paper “ISO_A4_210x297mm”. Nothing was printed. Its papers: iso_a4_210x297mm (210 × 297 "
              "mm), na_letter_8.5x11in (215.9 × 279.4 mm).");
}

TEST_F(PrintPlanning, MakesTheWholePlan) {
    // The last page is 10 mm narrower and 17 mm lower than A4. Smaller pages neither change the
    // chosen paper nor cause any scaling.
    const auto made = planOf(plan({{210, 297}, {210, 297}, {200, 280}}, PrintPaper::sameSizeAsThePDF(), "Office", 3,
                                  true));
    EXPECT_EQ(made.queue, "Office");
    EXPECT_EQ(made.printer, "Office");
    EXPECT_EQ(made.pages, 3);
    EXPECT_EQ(made.copies, 3);
    EXPECT_TRUE(made.paperIsThePDFsSize);
    // Scaling is turned off through three separate options, so dropping one changes what the
    // printer is told. The number of copies is passed as text.
    EXPECT_EQ(made.options(), (relayo::PrintOptionList{{"print-scaling", "none"},
                                                       {"scaling", "100"},
                                                       {"fit-to-page", "false"},
                                                       {"media", "iso_a4_210x297mm"},
                                                       {"copies", "3"},
                                                       {"sides", "two-sided-long-edge"}}));
    EXPECT_EQ(made.json(),
              *plumeo::JSONValue::decode(R"({"bothSides":true,"copies":3,"pages":3,"paper":{"name":"iso_a4_210x297mm",)"
                                         R"("sizeMm":{"height":297,"width":210}},"printer":"Office","queue":"Office"})"));
}

TEST(PlanRefusalTexts, AreTheSystemsOwn) {
    // Builds a refusal with everything but its kind empty. The tests fill in just the fields that
    // the reply needs, so no print system or PDF is involved.
    const auto refusal = [](Kind kind) { return PlanRefusal{kind, {}, {}, {}, {}, {}, {}}; };
    auto notFound = refusal(Kind::printerNotFound);
    notFound.name = "Office";
    auto bothSides = refusal(Kind::cannotPrintBothSides);
    bothSides.printer = "Label printer";
    auto noPaper = refusal(Kind::noPaperOfThatSize);
    noPaper.pageSize = Printer::Size{100, 150};
    noPaper.printer = "Office printer";
    // Copied before papers and limits are added, so the two replies show what each adds. Without
    // limits the clause on custom sizes is left out, and an empty list of papers reads "none". A
    // paper without a size is listed by its name alone.
    auto noPaperWithLimits = noPaper;
    noPaperWithLimits.papers = {a4Paper, rollPaper};
    noPaperWithLimits.limits = Printer::CustomSize{{76.2, 215.9}, {127, 355.6}};

    const std::vector<std::pair<PlanRefusal, std::string>> texts{
        {notFound, "There is no printer “Office” on this computer. Nothing was printed. Call list_printers for the printers "
                   "there are, and name one by its queue."},
        {bothSides, "Label printer cannot print on both sides. Nothing was printed. Ask the user whether to print on "
                    "one side."},
        {noPaper, "The PDF's pages are 100 × 150 mm, and Office printer has no paper of that size. Nothing was "
                  "printed. Its papers: none. Ask the user whether to shrink the PDF to fit one of them."},
        {noPaperWithLimits,
         "The PDF's pages are 100 × 150 mm, and Office printer has no paper of that size, and the custom sizes it "
         "takes (76.2 to 215.9 mm wide, 127 to 355.6 mm high) do not include it. Nothing was printed. Its papers: "
         "iso_a4_210x297mm (210 × 297 mm), roll_current. Ask the user whether to shrink the PDF to fit one of them."},
        {refusal(Kind::printSystemSilent), "The print system did not answer. Try again in a moment."},
        {refusal(Kind::noDefaultPrinter),
         "This computer has no default printer. Call list_printers, ask the user which printer to use, and name it."},
        {refusal(Kind::unreadablePDF), "The PDF could not be opened: it is damaged or needs a password."},
        {refusal(Kind::noPDFReader),
         "The PDF could not be read: Pelmora Plumeo's PDF reader is missing or cannot run. Nothing was printed. Ask "
         "the user to reinstall Pelmora Plumeo."},
        {refusal(Kind::copiesBelowOne), "The number of copies must be 1 or more."},
    };
    for (const auto& [refused, text] : texts) EXPECT_EQ(refused.reply(), text);
}

TEST(PrinterSizes, TextDistanceAndLimits) {
    EXPECT_EQ((Printer::Size{210, 297}).text(), "210 × 297 mm");
    EXPECT_EQ((Printer::Size{215.9, 279.4}).text(), "215.9 × 279.4 mm");
    EXPECT_EQ((Printer::Size{100.004, 149.996}).text(), "100 × 150 mm");
    EXPECT_EQ((Printer::Size{1234.5678, 0.125}).text(), "1234.57 × 0.13 mm");

    // The distance is the other size minus this one, in hundredths, and the way the page is turned
    // does not count. 297 × 211 is taken as 211 × 297, which is 100 wider than A4 and equally
    // high.
    EXPECT_EQ((Printer::Size{210, 297}).distance({297, 211}), (Printer::Size::Distance{100, 0}));
    EXPECT_EQ((Printer::Size{215.9, 279.4}).distance({210, 297}), (Printer::Size::Distance{-590, 1760}));

    // Limits are compared after rounding to hundredths. 215.904 rounds to 21590 and is still
    // inside, 215.906 rounds to 21591 and is outside.
    const Printer::Limits limits{76.2, 215.9};
    EXPECT_TRUE(limits.contains(76.2));
    EXPECT_TRUE(limits.contains(215.904));
    EXPECT_FALSE(limits.contains(215.906));
    EXPECT_FALSE(limits.contains(76.19));
}

namespace {

// PDF has no exponents: a number in points written out in full.
std::string pdfNumber(double points) { return std::to_string(points); }

// As millimetres these sides are above 9.2e16, so their hundredths no longer fit a 64-bit integer,
// while the numbers remain ordinary doubles.
const std::string hugeBox = "[0 0 300000000000000000 600000000000000000]";
const std::string hugePage = "1.05833e+17 × 2.11667e+17 mm";  // 3e17 × 6e17 points
const std::string officePapers = "iso_a4_210x297mm (210 × 297 mm), na_letter_8.5x11in (215.9 × 279.4 mm)";

struct HugePageCase {
    std::string name;
    std::string mediaBox;
    PrintPaper paper;
    std::optional<std::string> printer;
    Kind refusal;
    std::string reply;  // empty: not compared
};

// GoogleTest finds this through the namespace of HugePageCase, so it must stay beside the type.
// Without it, a failing case would be printed as raw bytes.
void PrintTo(const HugePageCase& hugeCase, std::ostream* out) { *out << hugeCase.name; }

class HugePages : public PrintPlanning, public testing::WithParamInterface<HugePageCase> {};

}  // namespace

TEST_P(HugePages, AreLargerThanEveryPaper) {
    const auto refused = refusalOf(planBox(GetParam().mediaBox, GetParam().paper, GetParam().printer));
    EXPECT_EQ(refused.kind, GetParam().refusal) << refused.reply();
    if (!GetParam().reply.empty()) {
        EXPECT_EQ(refused.reply(), GetParam().reply);
    }
}

// Any finite page, however wide, is treated as too large for the paper. Only a width or height
// that is not finite makes the PDF unreadable: corners at -1e308 and 1e308 are valid doubles, but
// their difference of 2e308 is above the largest one. The names given here become part of the test
// names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, HugePages,
    testing::Values(
        HugePageCase{"NoPaperOfThatSize", hugeBox, PrintPaper::sameSizeAsThePDF(), std::nullopt,
                     Kind::noPaperOfThatSize,
                     "The PDF's pages are " + hugePage +
                         ", and Office has no paper of that size, and the custom sizes it takes (76.2 to 215.9 mm "
                         "wide, 127 to 355.6 mm high) do not include it. Nothing was printed. Its papers: " +
                         officePapers + ". Ask the user whether to shrink the PDF to fit one of them."},
        HugePageCase{"NoPaperWithoutCustomSizes", hugeBox, PrintPaper::sameSizeAsThePDF(), "Labels",
                     Kind::noPaperOfThatSize,
                     "The PDF's pages are " + hugePage +
                         ", and Labels has no paper of that size. Nothing was printed. Its papers: roll_current, "
                         "iso_a4_210x297mm (210 × 297 mm). Ask the user whether to shrink the PDF to fit one of "
                         "them."},
        HugePageCase{"LargerThanNamedA4", hugeBox, PrintPaper::named("iso_a4_210x297mm"), std::nullopt,
                     Kind::largerThanThePaper,
                     "The PDF has a page of " + hugePage +
                         ", larger than iso_a4_210x297mm (210 × 297 mm). Nothing was printed. Ask the user whether "
                         "to shrink the PDF to fit that paper."},
        // So wide that its hundredths of a millimetre overflow a double.
        HugePageCase{"WidestFinitePage", "[0 0 " + pdfNumber(1.7e308) + " 841.89]", PrintPaper::sameSizeAsThePDF(),
                     std::nullopt, Kind::noPaperOfThatSize, ""},
        HugePageCase{"WidestFinitePageOnNamedA4", "[0 0 " + pdfNumber(1.7e308) + " 841.89]",
                     PrintPaper::named("iso_a4_210x297mm"), std::nullopt, Kind::largerThanThePaper, ""},
        // Corners so far apart that the width is infinite.
        HugePageCase{"InfiniteWidth", "[-" + pdfNumber(1e308) + " 0 " + pdfNumber(1e308) + " 841.89]",
                     PrintPaper::sameSizeAsThePDF(), std::nullopt, Kind::unreadablePDF, ""},
        HugePageCase{"InfiniteBothWays",
                     "[-" + pdfNumber(1e308) + " -" + pdfNumber(1e308) + " " + pdfNumber(1e308) + " " +
                         pdfNumber(1e308) + "]",
                     PrintPaper::named("iso_a4_210x297mm"), std::nullopt, Kind::unreadablePDF, ""}),
    [](const testing::TestParamInfo<HugePageCase>& info) { return info.param.name; });

TEST_F(PrintPlanning, AHugePageIsShrunkToAlmostNothing) {
    const auto shrunk = planOf(planBox(hugeBox, PrintPaper::shrunkToFit("iso_a4_210x297mm")));
    ASSERT_TRUE(shrunk.shrink);
    // The height decides: 297 mm over about 2.12e17 mm is smaller than 210 over about 1.06e17. The
    // factor is tiny but not zero, although the percentage rounds to 0.
    EXPECT_DOUBLE_EQ(shrunk.shrink->factor, 297 / (6e17 / plumeo::pointsPerMillimetre));
    EXPECT_EQ(shrunk.shrink->percent(), 0);
    EXPECT_EQ(shrunk.shrink->sheet, (Printer::Size{210, 297}));
    EXPECT_FALSE(shrunk.paperIsThePDFsSize);
}

TEST_F(PrintPlanning, ACustomSizeNeedsHundredthsThatFitTheMediaName) {
    // Custom sizes up to ten thousand kilometres, far beyond what a PWG
    // name's 32-bit hundredths of a millimetre hold (about 21.47 km).
    system.queues = std::vector<CUPSQueue>{queue("Office", {}, CUPSQueue::SizeRange{{0, 1'000'000'000'000},
                                                                                     {0, 1'000'000'000'000}})};
    // 21474836 mm is 2147483600 hundredths, just under the 32-bit maximum of 2147483647. The queue
    // lists no papers, so a custom size is the one way to get a plan.
    const auto largest = planOf(plan({{21474836, 150}}, PrintPaper::sameSizeAsThePDF()));
    EXPECT_EQ(largest.paper, PrintPlan::Paper::custom({21474836, 150}));
    EXPECT_EQ(largest.options().at("media"), "custom_21474836x150mm_21474836x150mm");

    // 50,000,000 mm is 5e9 hundredths. The printer's own limit of 1e12 would allow it, but no
    // media name can hold it, so it is refused like any size the printer lacks.
    const auto wider = refusalOf(plan({{50'000'000, 150}}, PrintPaper::sameSizeAsThePDF()));
    EXPECT_EQ(wider.kind, Kind::noPaperOfThatSize);
    EXPECT_EQ(wider.pageSize, (Printer::Size{50'000'000, 150}));
}

TEST(PrinterSizes, TextAtTheEdgeOfTheIntegers) {
    constexpr double largest = std::numeric_limits<double>::max();
    // 9.2e16 mm is 9.2e18 hundredths, still a 64-bit integer; 9.3e16 is not.
    EXPECT_EQ((Printer::Size{9.2e16, 9.3e16}).text(), "9.2e+16 × 9.3e+16 mm");
    // As a double, a hundred times this width rounds to 2^63, one more than the largest 64-bit
    // integer. A range check has to reject it before converting.
    EXPECT_EQ((Printer::Size{92233720368547758.07, 1}).text(), "9.22337e+16 × 1 mm");
    // A hundred times 1e307 is more than a double can hold, so the text has to come from the
    // millimetres themselves.
    EXPECT_EQ((Printer::Size{1e307, largest}).text(), "1e+307 × 1.79769e+308 mm");
    EXPECT_EQ((Printer::Size{-1e17, 0.005}).text(), "-1e+17 × 0.01 mm");
}

TEST(PrinterSizes, DistanceAtTheEdgeOfTheIntegers) {
    using Distance = Printer::Size::Distance;
    constexpr long long most = std::numeric_limits<long long>::max();
    constexpr double largest = std::numeric_limits<double>::max();
    // Close to the largest 64-bit value of about 9.223e18, yet still exact. Distances beyond that
    // range stop at its ends and do not wrap around.
    constexpr long long stillExact = 9'200'000'000'000'000'000;
    EXPECT_EQ((Printer::Size{0, 0}).distance({9.2e16, 9.2e16}), (Distance{stillExact, stillExact}));
    EXPECT_EQ((Printer::Size{210, 297}).distance({9.3e16, 1e17}), (Distance{most, most}));
    // The lower end is -most and not the smallest integer, whose negation would overflow. Code
    // that takes the absolute value of a distance can therefore do so.
    EXPECT_EQ((Printer::Size{9.3e16, 1e17}).distance({210, 297}), (Distance{-most, -most}));
    EXPECT_EQ((Printer::Size{210, 297}).distance({largest, largest}), (Distance{most, most}));
    EXPECT_EQ((Printer::Size{largest, largest}).distance({-largest, -largest}), (Distance{-most, -most}));
    // A size that is not a number counts as the greatest distance, so it can't pass for a close
    // match.
    EXPECT_EQ((Printer::Size{210, 297}).distance({std::nan(""), std::nan("")}), (Distance{most, most}));
}

TEST(PrinterSizes, LimitsAtTheEdgeOfTheIntegers) {
    constexpr double largest = std::numeric_limits<double>::max();
    // In hundredths both 9.4e16 and 9.5e16 are beyond 64 bits. If they were cut off at the same
    // maximum they would look equal, and 9.5e16 would wrongly be inside.
    const Printer::Limits upToHuge{0, 9.4e16};
    EXPECT_TRUE(upToHuge.contains(9.3e16));
    EXPECT_TRUE(upToHuge.contains(9.4e16));
    EXPECT_FALSE(upToHuge.contains(9.5e16));
    EXPECT_FALSE(upToHuge.contains(largest));

    const Printer::Limits hugeOnly{9.3e16, 9.4e16};
    EXPECT_FALSE(hugeOnly.contains(1));
    EXPECT_TRUE(hugeOnly.contains(9.35e16));
    EXPECT_FALSE(hugeOnly.contains(1e17));

    // Hundredths that overflow even a double.
    EXPECT_FALSE((Printer::Limits{0, 5e306}).contains(1e307));
    EXPECT_TRUE((Printer::Limits{0, largest}).contains(1e307));
    EXPECT_FALSE((Printer::Limits{1e307, largest}).contains(5e306));
    EXPECT_FALSE((Printer::Limits{0, largest}).contains(std::nan("")));
}

TEST(PrinterSizes, ACustomMediaNameTakesThirtyTwoBitHundredths) {
    // 21474836.47 mm is 2147483647 hundredths, the largest signed 32-bit integer. One hundredth
    // more gives an empty name.
    EXPECT_EQ(PrintPlan::Paper::custom({21474836.47, 100}).media(), "custom_21474836.47x100mm_21474836.47x100mm");
    EXPECT_EQ(PrintPlan::Paper::custom({21474836.48, 100}).media(), "");
    // 2^32 hundredths more than 100 mm: never the name of 100 × 150 mm.
    EXPECT_EQ(PrintPlan::Paper::custom({42949772.96, 150}).media(), "");
    // The height is held to the same bound as the width, so one side out of range is enough to
    // leave the name empty.
    EXPECT_EQ(PrintPlan::Paper::custom({150, 1e17}).media(), "");
}
