/*
 * Checks how the text of a PPD becomes a list of named papers, an AirPrint flag and a language
 * encoding. A paper comes from two entries joined by their option keyword: PageSize gives its
 * readable name and place in the list, PaperDimension its size in points. Most tests feed short
 * texts to PPD::fromText, while PPD::fromData is given raw bytes whose character encoding must be
 * settled first. The last test goes through PPD::read, which finds the file by queue name. Sizes
 * are kept in millimetres but looked up in hundredths of a millimetre.
 */
#include "RelayoCore/CUPS/PPD.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>

using relayo::CUPSQueue;
using relayo::PPD;

namespace {

// Five page sizes of which three make papers. NoSize has three numbers where two are needed, and
// Untranslated has a size but no readable name after a slash. Label4x6 shows that the dimension
// line needs no readable name of its own. The last two dimensions stand in another order than
// their page sizes.
const std::string letterAndA4 = R"(*PPD-Adobe: "4.3"
*% A comment: with a colon
*LanguageEncoding: ISOLatin1
*APAirPrint: True
*PageSize Letter/US Letter: "<</PageSize[612 792]>>setpagedevice"
*PageSize A4/A4: "<</PageSize[595.28 841.89]>>setpagedevice"
*PageSize Label4x6/4 × 6 in Label: "<</PageSize[288 432]>>setpagedevice"
*PageSize NoSize/Without dimension: ""
*PageSize Untranslated: ""
*PaperDimension Letter/US Letter: "612 792"
*PaperDimension A4/A4: "595.28 841.89"
*PaperDimension Label4x6: "288 432"
*PaperDimension Untranslated: "100 100"
*PaperDimension NoSize: "1 2 3"
)";

}  // namespace

TEST(PPD, ReadsPapersWithSizesInPageSizeOrder) {
    const auto ppd = PPD::fromText(letterAndA4);
    EXPECT_TRUE(ppd.isAirPrint);
    EXPECT_EQ(ppd.languageEncoding, "ISOLatin1");
    ASSERT_EQ(ppd.papers.size(), 3u);
    EXPECT_EQ(ppd.papers[0].name, "US Letter");
    // Points are 1/72 inch: 612 / 72 × 25.4 = 215.9 mm, and 792 gives 279.4 mm. The tolerance only
    // absorbs floating-point rounding.
    EXPECT_NEAR(ppd.papers[0].widthMm, 215.9, 1e-9);
    EXPECT_NEAR(ppd.papers[0].heightMm, 279.4, 1e-9);
    EXPECT_EQ(ppd.papers[1].name, "A4");
    EXPECT_EQ(ppd.papers[2].name, "4 × 6 in Label");
    EXPECT_NEAR(ppd.papers[2].widthMm, 101.6, 1e-9);
}

TEST(PPD, NamesASizeWithinAHundredthOfAMillimetre) {
    const auto ppd = PPD::fromText(letterAndA4);
    EXPECT_EQ(ppd.paperName({21590, 27940}), "US Letter");
    // 595.28 points are about 210.0016 mm, not exactly 210, so an exact comparison would never
    // find A4.
    EXPECT_EQ(ppd.paperName({21000, 29700}), "A4");
    EXPECT_EQ(ppd.paperName({10160, 15240}), "4 × 6 in Label");
    EXPECT_EQ(ppd.paperName({21592, 27940}), std::nullopt);  // 0.02 mm off
    // Width and height are not interchangeable: A4 turned on its side has no name.
    EXPECT_EQ(ppd.paperName({29700, 21000}), std::nullopt);
}

// Three papers share one size, and the repeated name "First" appears once in the result, in the
// order of the PageSize lines. The dimension lines end in CRLF, a lone CR and LF, so all three
// must count as line ends.
TEST(PPD, JoinsTheNamesOfPapersOfOneSize) {
    const auto ppd = PPD::fromText("*PageSize A/First: \"\"\n"
                                   "*PageSize B/Second: \"\"\n"
                                   "*PageSize C/First: \"\"\n"
                                   "*PaperDimension A: \"612 792\"\r\n"
                                   "*PaperDimension B: \"612 792\"\r"
                                   "*PaperDimension C: \"612 792\"\n");
    EXPECT_EQ(ppd.paperName({21590, 27940}), "First / Second");
}

TEST(PPD, ALaterDimensionReplacesAnEarlierOne) {
    // Had the first dimension been kept, the paper would measure 1 by 2 points and the lookup
    // below would find nothing.
    const auto ppd = PPD::fromText("*PageSize A/Paper: \"\"\n*PaperDimension A: \"1 2\"\n*PaperDimension A: \"612 792\"\n");
    EXPECT_EQ(ppd.paperName({21590, 27940}), "Paper");
}

// One PageSize line, without its line end, and whether it should lead to a paper.
struct EntryCase {
    std::string line;
    bool makesAPaper;
};

class PPDLines : public testing::TestWithParam<EntryCase> {};

TEST_P(PPDLines, ReadsOrIgnoresTheLine) {
    // The matching dimension is always supplied, so whether a paper appears depends on the tested
    // line alone.
    const auto ppd = PPD::fromText(GetParam().line + "\n*PaperDimension Letter: \"612 792\"\n");
    EXPECT_EQ(!ppd.papers.empty(), GetParam().makesAPaper) << GetParam().line;
}

// Spaces around the keyword, the name and the colon are tolerated, and the value may be missing. A
// line is ignored when it is a comment, lacks the leading star or the colon, has a blank option or
// readable name, or runs the keyword into the option.
INSTANTIATE_TEST_SUITE_P(Cases, PPDLines,
                         testing::Values(EntryCase{"*PageSize Letter/US Letter: \"x\"", true},
                                         EntryCase{"*PageSize  Letter / US Letter : \"x\"", true},
                                         EntryCase{"*PageSize Letter/US Letter:", true},
                                         EntryCase{"*%PageSize Letter/US Letter: \"x\"", false},
                                         EntryCase{"*PageSize Letter/US Letter \"x\"", false},
                                         EntryCase{"PageSize Letter/US Letter: \"x\"", false},
                                         EntryCase{"*PageSize Letter: \"x\"", false},
                                         EntryCase{"*PageSize Letter/ : \"x\"", false},
                                         EntryCase{"*PageSize /US Letter: \"x\"", false},
                                         EntryCase{"*PageSizeLetter/US Letter: \"x\"", false}));

// What counts is how many numbers the value holds. In "612 x 792" the x is passed over and two
// numbers remain, so a paper is made; one number, three or none make no paper. Quotes are
// optional, and a plus sign or decimals are accepted.
TEST(PPD, PaperDimensionsNeedExactlyTwoNumbers) {
    for (const auto& [value, papers] : std::vector<std::pair<std::string, size_t>>{
             {"\"612 792\"", 1}, {"\"612   792 \"", 1}, {"\" 612 x 792\"", 1}, {"\"612\"", 0},
             {"\"612 792 10\"", 0}, {"\"\"", 0}, {"612 792", 1}, {"\"+612 792.0\"", 1}}) {
        const auto ppd = PPD::fromText("*PageSize L/Letter: \"\"\n*PaperDimension L: " + value + "\n");
        EXPECT_EQ(ppd.papers.size(), papers) << value;
    }
}

// A later False does not take back an earlier True. The value may be quoted, but its case matters:
// "true" does not count.
TEST(PPD, AirPrintStaysOnceSeen) {
    EXPECT_TRUE(PPD::fromText("*APAirPrint: True\n*APAirPrint: False\n").isAirPrint);
    EXPECT_TRUE(PPD::fromText("*APAirPrint: \"True\"\n").isAirPrint);
    EXPECT_FALSE(PPD::fromText("*APAirPrint: true\n").isAirPrint);
    EXPECT_FALSE(PPD::fromText("*PageSize A/B: \"\"\n").isAirPrint);
}

TEST(PPD, DecodesUTF8ElseLatin1) {
    const std::string papers = "*PageSize A/Lettre \xC3\xA9t\xC3\xA9: \"\"\n*PaperDimension A: \"612 792\"\n";
    // UTF-8 text keeps its papers even when it declares Latin-1.
    const auto utf8 = PPD::fromData("*LanguageEncoding: ISOLatin1\n" + papers);
    ASSERT_EQ(utf8.papers.size(), 1u);
    EXPECT_EQ(utf8.papers[0].name, "Lettre été");

    // A lone E9 byte followed by "t" is not valid UTF-8, so this text has to be read in a
    // single-byte encoding.
    const std::string latin1 = "*PageSize A/Lettre \xE9t\xE9: \"\"\n*PaperDimension A: \"612 792\"\n";
    // E9 is é in Latin-1 and in the Windows Western code page alike, so all three headers must
    // give the same name. The first case declares no encoding.
    for (const char* encoding : {"", "*LanguageEncoding: ISOLatin1\n", "*LanguageEncoding: WindowsANSI\n"}) {
        const auto ppd = PPD::fromData(std::string(encoding) + latin1);
        ASSERT_EQ(ppd.papers.size(), 1u) << encoding;
        EXPECT_EQ(ppd.papers[0].name, "Lettre été");
    }
    // For an encoding that is not read as Latin-1, the paper is left out instead of being shown
    // with a wrong name. The plain ASCII entries are still read.
    const auto japanese = PPD::fromData("*LanguageEncoding: JIS83-RKSJ\n*APAirPrint: True\n" + latin1);
    EXPECT_TRUE(japanese.papers.empty());
    EXPECT_TRUE(japanese.isAirPrint);
    EXPECT_EQ(japanese.languageEncoding, "JIS83-RKSJ");
}

TEST(PPD, ReadsTheSchedulerFolderNamedByTheEnvironment) {
    // Declared before the two environment guards, so it is destroyed after them and the variables
    // never outlast the folder they point into.
    testing_support::TemporaryFolder root;
    std::filesystem::create_directory(root.path() / "ppd");
    testing_support::writeFile(root.path() / "ppd/Office.ppd", letterAndA4);
    testing_support::ScopedEnvironment serverRoot("CUPS_SERVERROOT", root.path().string());
    // No scheduler answers here, so only the file can give the PPD.
    testing_support::ScopedEnvironment server("CUPS_SERVER", (root.path() / "nothing.sock").string());
    // Comparing with the parsed fixture shows that the queue name alone led to ppd/Office.ppd
    // below the server root.
    EXPECT_EQ(PPD::read("Office"), PPD::fromText(letterAndA4));
}
