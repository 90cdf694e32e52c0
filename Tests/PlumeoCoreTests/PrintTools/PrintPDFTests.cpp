// print_pdf: the text shown to the person, the confirmation, and the tool
// over a print desk with a fake print system, real files, the real print
// log and the real no-ask state.

#include "PlumeoCore/PrintTools/PrintPDF.hpp"

#include "PlumeoCore/Conversation/Tool.hpp"
#include "PlumeoCore/PrintTools/PDFPages.hpp"
#include "PlumeoCore/PrintTools/PrintDesk.hpp"
#include "RelayoCore/InstanceLock.hpp"
#include "Support/FakePlumeoSystem.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

using plumeo::Confirmation;
using plumeo::JSONValue;
using plumeo::PrintPlan;
using plumeo::PrintRecord;
using plumeo::Printer;
using plumeo::Tool;
using plumeo::ToolReply;
using relayo::CUPSQueue;
using testing_support::TemporaryFolder;

using testing_support::at;
using testing_support::permissions;

namespace {

// ---------------------------------------------------------------------------
// shown

struct ShownCase {
    // Becomes the suffix of the generated test's name through the lambda at the end of the
    // instantiation. Googletest accepts only letters, digits and underscores there and rejects
    // duplicates, so each case needs its own plain word.
    std::string what;
    // The raw text handed to shown(), possibly with control characters or ill-formed UTF-8.
    std::string text;
    std::string shown;
};

class Shown : public testing::TestWithParam<ShownCase> {};

// Compares the whole result, so a change to the replacement character, the length limit or the
// place of the cut fails here by name of the case.
TEST_P(Shown, MakesTheTextSafeAndShort) { EXPECT_EQ(plumeo::shown(GetParam().text), GetParam().shown); }

// Sixty different characters (26 letters, 10 digits, 24 capitals), so a shortened result reveals
// exactly which positions were kept and which were dropped.
const std::string sixty = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWX";
// Two scalars that make one character on screen. A cut or a count working on scalars would
// separate the hand from its skin tone.
const std::string thumbsUp = "\U0001F44D\U0001F3FD";  // with a medium skin tone
// Written as two scalars on purpose: the precomposed letter would be a single scalar and could not
// show whether the accent is counted and kept together with its letter.
const std::string accentedE = "e\u0301";               // e and a combining acute accent

INSTANTIATE_TEST_SUITE_P(
    Cases, Shown,
    testing::Values(
        ShownCase{"Empty", "", ""},
        ShownCase{"Plain", "report.pdf", "report.pdf"},
        ShownCase{"LineFeed", "a\nb.pdf", "a b.pdf"},
        ShownCase{"CarriageReturnLineFeedIsOneSpace", "a\r\nb", "a b"},
        ShownCase{"CarriageReturn", "a\rb", "a b"},
        ShownCase{"LineFeedCarriageReturnIsTwo", "a\n\rb", "a  b"},
        ShownCase{"VerticalTabAndFormFeed", "a\v\fb", "a  b"},
        ShownCase{"NextLine", "a\u0085b", "a b"},
        ShownCase{"LineSeparator", "a\u2028b", "a b"},
        ShownCase{"ParagraphSeparator", "a\u2029b", "a b"},
        ShownCase{"Tab", "a\tb", "a b"},
        ShownCase{"Delete", std::string("a\x7f") + "b", "a b"},
        ShownCase{"RightToLeftMark", "a\u200Fb", "a b"},
        ShownCase{"RightToLeftOverride", "a\u202Efdp.exe", "a fdp.exe"},
        ShownCase{"AFormatCharacterInsideACharacter", "xe\u200Dy", "x y"},
        ShownCase{"CombiningAccentKeptWithItsLetter", "caf" + accentedE + ".pdf", "caf" + accentedE + ".pdf"},
        ShownCase{"EmojiWithSkinToneKept", "ok " + thumbsUp + ".pdf", "ok " + thumbsUp + ".pdf"},
        ShownCase{"IllFormedUTF8", std::string("a\xff") + "b", "a\uFFFDb"},
        ShownCase{"Exactly48", sixty.substr(0, 48), sixty.substr(0, 48)},
        ShownCase{"FortyNine", sixty.substr(0, 49), "abcdefghijklmnopqrstuvwxyz012345…89ABCDEFGHIJKLM"},
        ShownCase{"Sixty", sixty, "abcdefghijklmnopqrstuvwxyz012345…JKLMNOPQRSTUVWX"},
        // Counted in characters, not bytes or scalars.
        ShownCase{"FortyEightWithAccents", std::string(46, 'a') + accentedE + accentedE,
                  std::string(46, 'a') + accentedE + accentedE},
        ShownCase{"FortyEightWithACarriageReturnLineFeed", std::string(46, 'a') + "\r\nb", std::string(46, 'a') + " b"},
        ShownCase{"FortyNineCutBetweenCharacters",
                  std::string(31, 'a') + thumbsUp + "bb" + accentedE + std::string(14, 'c'),
                  std::string(31, 'a') + thumbsUp + "…" + accentedE + std::string(14, 'c')},
        // Line breaks become spaces before the text is shortened.
        ShownCase{"LineBreaksInALongText", "\n" + sixty.substr(1, 58) + "\n",
                  " bcdefghijklmnopqrstuvwxyz012345…JKLMNOPQRSTUVW "}),
    [](const auto& info) { return info.param.what; });

// ---------------------------------------------------------------------------
// confirmation

const Printer::Paper a4{"iso_a4_210x297mm", Printer::Size{210, 297}};

struct ConfirmationCase {
    std::string what;
    // Built by hand with planOf rather than by PrintPlan::make, so these cases test the wording
    // without a print system.
    PrintPlan plan;
    std::string text;
};

// Fills PrintPlan by position, so its fields must keep this order. The flag after the shrink is
// true just when no shrink is given, which keeps the two consistent. Every plan uses the queue
// Office_Laser, while the printer's name can vary: the confirmation has to show the name and not
// the queue.
PrintPlan planOf(std::string file, long long pages, long long copies, bool bothSides = false,
                 std::optional<double> shrink = std::nullopt, PrintPlan::Paper paper = PrintPlan::Paper::listed(a4),
                 std::string printer = "Office Laser") {
    // Stays empty without a factor. With one, the size stored beside it is A4 whatever paper was
    // passed, so a shrunk case on another paper would need this changed.
    std::optional<PrintPlan::Shrink> shrinking;
    if (shrink) shrinking = PrintPlan::Shrink{*shrink, Printer::Size{210, 297}};
    return PrintPlan{plumeo::PrintableFile{"/home/ada/Downloads/" + file},
                     "Office_Laser",
                     std::move(printer),
                     std::move(paper),
                     shrinking,
                     !shrink,
                     pages,
                     copies,
                     bothSides};
}

class Confirmations : public testing::TestWithParam<ConfirmationCase> {};

// The full text is compared, including line breaks, the curly quotes and the middle dots between
// the parts.
TEST_P(Confirmations, ReadAsThePersonSeesThem) { EXPECT_EQ(plumeo::confirmation(GetParam().plan), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Confirmations,
    testing::Values(
        ConfirmationCase{"OnePageOneCopy", planOf("report.pdf", 1, 1),
                         "Print “report.pdf”?\nPrinter: Office Laser · Paper: iso_a4_210x297mm (210 × 297 mm)\n"
                         "1 page · 1 copy"},
        ConfirmationCase{"BothSides", planOf("report.pdf", 2, 1, true),
                         "Print “report.pdf”?\nPrinter: Office Laser · Paper: iso_a4_210x297mm (210 × 297 mm)\n"
                         "2 pages · 1 copy · both sides"},
        ConfirmationCase{"Shrunk", planOf("report.pdf", 3, 2, false, 0.97267),
                         "Print “report.pdf”?\nPrinter: Office Laser · Paper: iso_a4_210x297mm (210 × 297 mm)\n"
                         "3 pages · 2 copies · shrunk to 97.3%"},
        ConfirmationCase{"BothSidesAndShrunkToAWholePercent", planOf("report.pdf", 10, 1, true, 0.5),
                         "Print “report.pdf”?\nPrinter: Office Laser · Paper: iso_a4_210x297mm (210 × 297 mm)\n"
                         "10 pages · 1 copy · both sides · shrunk to 50%"},
        ConfirmationCase{"CustomPaper",
                         planOf("label.pdf", 1, 1, false, std::nullopt, PrintPlan::Paper::custom({100, 150})),
                         "Print “label.pdf”?\nPrinter: Office Laser · Paper: Custom 100 × 150 mm\n1 page · 1 copy"},
        ConfirmationCase{"PaperWithoutASize",
                         planOf("label.pdf", 1, 1, false, std::nullopt,
                                PrintPlan::Paper::listed(Printer::Paper{"roll_current", std::nullopt})),
                         "Print “label.pdf”?\nPrinter: Office Laser · Paper: roll_current\n1 page · 1 copy"},
        ConfirmationCase{"FileNameWithALineFeed", planOf("bad\nname.pdf", 1, 1),
                         "Print “bad name.pdf”?\nPrinter: Office Laser · Paper: iso_a4_210x297mm (210 × 297 mm)\n"
                         "1 page · 1 copy"},
        ConfirmationCase{"LongFileName", planOf(sixty.substr(0, 56) + ".pdf", 1, 1),
                         "Print “abcdefghijklmnopqrstuvwxyz012345…JKLMNOPQRST.pdf”?\nPrinter: Office Laser · Paper: "
                         "iso_a4_210x297mm (210 × 297 mm)\n1 page · 1 copy"},
        ConfirmationCase{"PrinterNameWithATab",
                         planOf("report.pdf", 1, 1, false, std::nullopt, PrintPlan::Paper::listed(a4), "Front\tdesk"),
                         "Print “report.pdf”?\nPrinter: Front desk · Paper: iso_a4_210x297mm (210 × 297 mm)\n"
                         "1 page · 1 copy"}),
    [](const auto& info) { return info.param.what; });

// ---------------------------------------------------------------------------
// The tool

const std::string description =
    "Print one PDF file that is on this computer, in the user's Downloads, Desktop or Documents folder. The user is shown "
    "the file, printer, paper, pages and copies and must accept before anything is printed. The one exception is the "
    "user's own: after they turn on \"Don't ask again for 15 minutes\" for that printer in the menu of Pelmora "
    "Plumeo, a print at the PDF's own size may go without asking, and the reply says so. Call this only in a "
    "conversation the user is watching. Without a paper, the PDF is printed at its actual size on the printer's paper "
    "of the same size, or on a custom paper of the PDF's size when the printer has none and takes that custom size; "
    "otherwise nothing is printed and the reply lists the printer's papers. To print on another paper, name it; to "
    "shrink the PDF onto it, also set shrinkToFit. Use find_pdfs for the path and list_printers for printers and "
    "papers.";

// The exact bytes the wire encoder must produce, hence no spaces and the members in alphabetical
// order at each level. Adjacent raw strings are joined by the compiler, so a piece may end in the
// middle of a sentence, but a stray character between the quotes would become part of the expected
// text.
const std::string schema =
    R"({"properties":{)"
    R"("bothSides":{"description":"Print on both sides of the paper. One side when left out.","type":"boolean"},)"
    R"("copies":{"description":"Number of copies. 1 when left out.","minimum":1,"type":"integer"},)"
    R"("paper":{"description":"A paper's name from list_printers. Leave out for the paper of the PDF's size.",)"
    R"("type":"string"},)"
    R"("path":{"description":"Full path of the PDF, starting with / or ~/.","type":"string"},)"
    R"("printer":{"description":"A printer's queue from list_printers. Leave out for the default printer.",)"
    R"("type":"string"},)"
    R"("shrinkToFit":{"description":"Shrink the pages to fit the paper named in paper. Only when the user asked for )"
    R"(it.","type":"boolean"}},)"
    R"("required":["path"],"type":"object"})";

TEST(PrintPDFListing, GivesTheDescriptionSchemaAndAnnotations) {
    // A default print desk is enough, because the tool is described here and never called.
    const auto tool = Tool::printPDF(plumeo::PrintDesk{});
    EXPECT_EQ(tool.name, plumeo::ToolName::printPDF);
    EXPECT_EQ(tool.effect, plumeo::ToolEffect::prints);
    EXPECT_EQ(tool.description, description);
    // Encoding the schema checks the order and form of the output, which the comparison of JSON
    // values below does not spell out.
    EXPECT_EQ(plumeo::JSONEncoder::wire().encode(tool.inputSchema), schema);
    // The schema is decoded from the same string as above, so the listing and the encoded schema
    // cannot be changed apart from each other. The dereference relies on that string being valid
    // JSON.
    EXPECT_EQ(tool.listing(), JSONValue::object({{"name", "print_pdf"},
                                                 {"description", description},
                                                 {"inputSchema", *JSONValue::decode(schema)},
                                                 {"annotations", plumeo::annotations(plumeo::ToolEffect::prints)}}));
}

// Converts to points, the unit samplePDF is given, and repeats one page size for the number of
// pages asked for. The round brackets choose the vector's count-and-value constructor.
std::string pdfOfMillimetres(double width, double height, int pages = 1) {
    return testing_support::samplePDF(std::vector<std::pair<double, double>>(
        pages, {width * plumeo::pointsPerMillimetre, height * plumeo::pointsPerMillimetre}));
}

// Paper sizes are in hundredths of a millimetre here: 21000 by 29700 appears in the confirmation
// as 210 × 297 mm. Both queues in the fixture get the same two papers, so a test that switches
// printer changes nothing about which papers fit. Without an info text the queue's own name is
// shown as the printer.
CUPSQueue queue(std::string name, std::optional<std::string> info) {
    return CUPSQueue{std::move(name),
                     std::move(info),
                     {},
                     {{"iso_a4_210x297mm", CUPSQueue::Size{21000, 29700}, std::nullopt},
                      {"na_letter_8.5x11in", CUPSQueue::Size{21590, 27940}, std::nullopt}},
                     std::nullopt,
                     false,
                     std::nullopt};
}

// Expected word for word when the person declines. The caller of the tool reads this text, so it
// states both that nothing was printed and why a retry without a person will not help.
const std::string cancelledAtTheConfirmation =
    "The print was cancelled at the confirmation, so nothing was printed. Printing needs a person to accept the "
    "confirmation in a conversation they are watching; it cannot be done in a non-interactive run.";

// One reply for a missing path, a wrong type and arguments that are not an object. It does not
// tell which member was at fault.
const std::string argumentsDoNotFit =
    "The arguments do not fit print_pdf. Check them against the tool's input schema.";

const std::string a4Question =
    "Print “a.pdf”?\nPrinter: Office Laser · Paper: iso_a4_210x297mm (210 × 297 mm)\n1 page · 1 copy";

class PrintPDFTool : public testing::Test {
protected:
    // Stands for the person's home folder, and is what ~ in a path resolves to. The state files
    // live in a separate folder, so they can't be mistaken for documents.
    TemporaryFolder home;
    TemporaryFolder shared;
    TemporaryFolder caches;
    // Must stay below caches: members are initialised in the order they are declared, and this one
    // reads the path of that folder. It is also destroyed first, so the variable is reset before
    // the folder goes.
    testing_support::ScopedEnvironment cachesFolder{"XDG_CACHE_HOME", caches.path().string()};
    // Shared with the desk, so a test can set up queues here and afterwards read the submissions
    // that the desk made.
    std::shared_ptr<testing_support::FakePlumeoSystem> system = std::make_shared<testing_support::FakePlumeoSystem>();
    // The desk reads the time through a lambda that looks at this member, so the log entries carry
    // exactly this time and can be compared for equality.
    platform::Date clock = at("2025-06-18T09:30:00Z");
    plumeo::PrintDesk desk;

    // What the person was asked, and the "don't ask again" choice offered.
    struct Question {
        // The complete confirmation text, as the tool passed it to the person.
        std::string message;
        // Empty when the choice is not offered. Calling it with a time is what choosing "don't ask
        // again" amounts to.
        plumeo::TurnOnNoAsk turnOnNoAsk;
    };
    std::vector<Question> questions;
    // What the person will reply to any question. A test that wants a refusal sets it before it
    // calls print.
    Confirmation answer = Confirmation::accepted;

    // Sets up two printers and two PDFs. Office is the default and has a display name; Labels has
    // none and is the one marked as able to print on both sides, which is why the tests that ask
    // for both sides name it.
    PrintPDFTool() {
        for (const char* folder : {"Downloads", "Desktop", "Documents"}) {
            std::filesystem::create_directories(home.path() / folder);
        }
        system->queues = std::vector<CUPSQueue>{queue("Office", "Office Laser"), queue("Labels", std::nullopt)};
        system->defaultName = "Office";
        system->twoSided["Labels"] = true;
        // Everything that the desk writes goes under the shared folder, so each test starts with
        // no log, no pause and no no-ask state. The lambda captures this, which holds because the
        // desk is a member of the same fixture object.
        desk = plumeo::PrintDesk{system,
                                 plumeo::PDFFolders{{{"Downloads", home.path() / "Downloads"},
                                                     {"Desktop", home.path() / "Desktop"},
                                                     {"Documents", home.path() / "Documents"}},
                                                    home.path()},
                                 plumeo::PauseSwitch{shared.path() / "paused"},
                                 plumeo::NoAsk{shared.path() / "no-ask.json", shared.path() / "menu-bar-app.lock"},
                                 plumeo::PrintLog{shared.path() / "prints.jsonl"},
                                 [this] { return clock; }};
        // One A4 page, which matches a paper of both queues and so prints at its own size without
        // any further argument.
        testing_support::writeFile(home.path() / "Downloads/a.pdf", pdfOfMillimetres(210, 297));
        // Three Letter pages. Letter is 215.9 mm wide against 210 mm for A4, so this file fits A4
        // only when shrunk.
        testing_support::writeFile(home.path() / "Documents/letter.pdf", pdfOfMillimetres(215.9, 279.4, 3));
    }

    ToolReply print(const JSONValue& arguments, std::optional<platform::Date> lastAccepted = std::nullopt) {
        plumeo::ToolContext context{[this](const std::string& message, const plumeo::TurnOnNoAsk& turnOnNoAsk) {
                                        questions.push_back({message, turnOnNoAsk});
                                        return answer;
                                    },
                                    lastAccepted};
        return Tool::printPDF(desk).call(arguments, context);
    }

    // For calls that must succeed: an error reply fails the test and prints its text. Text that is
    // not JSON gives a default JSONValue, so an empty optional is never dereferenced.
    static JSONValue answerOf(const ToolReply& reply) {
        EXPECT_FALSE(reply.isError) << reply.text;
        return JSONValue::decode(reply.text).value_or(JSONValue());
    }

    // Reads the log through the desk's own PrintLog, so the writing and reading of the file are
    // tested along with the tool.
    std::vector<PrintRecord> records() const { return desk.log.records(); }
};

JSONValue path(const char* to) { return JSONValue::object({{"path", to}}); }

// Keeps a missing member apart from one that is null: the first gives an empty optional, the
// second an optional that holds a null value. Tests use this to check that the reply leaves a
// member out.
std::optional<JSONValue> memberOf(const JSONValue& object, std::string_view key) {
    if (const auto* member = object.member(key)) return *member;
    return std::nullopt;
}

TEST_F(PrintPDFTool, OnlyAPathPrintsAtTheOwnSizeOnceOnOneSideOnTheDefaultPrinter) {
    const auto reply = answerOf(print(path("~/Downloads/a.pdf")));

    // Stops the test at once when the count is wrong, because the next line indexes into the
    // vector.
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].message, a4Question);
    ASSERT_EQ(system->submissions.size(), 1u);
    const auto& sent = system->submissions[0];
    EXPECT_EQ(sent.queue, "Office");
    EXPECT_EQ(sent.title, "a.pdf");
    // No paper was named; the A4 paper is found from the 210 × 297 mm page of the PDF.
    EXPECT_EQ(sent.options.at("media"), "iso_a4_210x297mm");
    EXPECT_EQ(sent.options.at("copies"), "1");
    EXPECT_EQ(sent.options.at("sides"), "one-sided");

    EXPECT_EQ(memberOf(reply, "jobId"), JSONValue(100));
    EXPECT_EQ(memberOf(reply, "queue"), JSONValue("Office"));
    EXPECT_EQ(memberOf(reply, "copies"), JSONValue(1));
    EXPECT_EQ(memberOf(reply, "bothSides"), JSONValue(false));
    // Left out altogether when they do not apply, rather than sent as null or as 100 percent.
    EXPECT_EQ(memberOf(reply, "shrunkToPercent"), std::nullopt);
    EXPECT_EQ(memberOf(reply, "note"), std::nullopt);

    const auto logged = records();
    ASSERT_EQ(logged.size(), 1u);
    // The log holds both the name the person saw and the queue the job went to, and the same job
    // number as the reply. The final true records that the person was asked.
    EXPECT_EQ(logged[0], (PrintRecord{clock, "a.pdf", "Office Laser", "Office", 1, 1, PrintRecord::Outcome::sent(100),
                                      true}));
}

TEST_F(PrintPDFTool, AsksWithTheConfirmationOfThePlan) {
    (void)print(JSONValue::object({{"path", "~/Documents/letter.pdf"},
                                   {"printer", "Labels"},
                                   {"paper", "iso_a4_210x297mm"},
                                   {"shrinkToFit", true},
                                   {"copies", 2},
                                   {"bothSides", true}}));

    // Makes the same plan separately, from the request the arguments should have been turned into.
    // The path is made canonical since a temporary folder may be reached through a symbolic link.
    const auto plan = PrintPlan::make(
        {plumeo::PrintableFile{std::filesystem::canonical(home.path() / "Documents/letter.pdf").string()}, "Labels",
         plumeo::PrintPaper::shrunkToFit("iso_a4_210x297mm"), 2, true},
        *system);
    // Needed before std::get below, which would throw if make had returned a refusal.
    ASSERT_TRUE(std::holds_alternative<PrintPlan>(plan));
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].message, plumeo::confirmation(std::get<PrintPlan>(plan)));
    // The literal text pins the numbers: the width allows 210 / 215.9 = 0.9727 and the height 297
    // / 279.4, which is above 1, so the width decides and the result is 97.3%.
    EXPECT_EQ(questions[0].message,
              "Print “letter.pdf”?\nPrinter: Labels · Paper: iso_a4_210x297mm (210 × 297 mm)\n"
              "3 pages · 2 copies · both sides · shrunk to 97.3%");
}

// Names a paper without shrinkToFit. This goes through because the PDF is itself A4, unlike the
// Letter file in the paper cases below.
TEST_F(PrintPDFTool, PassesEveryOptionOn) {
    const auto reply = answerOf(print(JSONValue::object({{"path", "~/Downloads/a.pdf"},
                                                         {"printer", "Labels"},
                                                         {"paper", "iso_a4_210x297mm"},
                                                         {"copies", 3},
                                                         {"bothSides", true}})));
    ASSERT_EQ(system->submissions.size(), 1u);
    const auto& sent = system->submissions[0];
    EXPECT_EQ(sent.queue, "Labels");
    EXPECT_EQ(sent.options.at("media"), "iso_a4_210x297mm");
    EXPECT_EQ(sent.options.at("copies"), "3");
    // Both sides means binding along the long edge; the caller has no way in the schema to choose
    // the short one.
    EXPECT_EQ(sent.options.at("sides"), "two-sided-long-edge");
    EXPECT_EQ(memberOf(reply, "copies"), JSONValue(3));
    EXPECT_EQ(memberOf(reply, "bothSides"), JSONValue(true));
}

// Unknown members do not stop a print, whereas a known member of the wrong type does, as the early
// refusals show.
TEST_F(PrintPDFTool, MembersOutsideTheSchemaAreIgnored) {
    (void)answerOf(print(JSONValue::object({{"path", "~/Downloads/a.pdf"}, {"colour", true}, {"pages", "1-2"}})));
    EXPECT_EQ(system->submissions.size(), 1u);
}

struct PaperCase {
    std::string what;
    JSONValue arguments;
    std::optional<std::string> question;  // nothing: refused before asking
    std::optional<std::string> refusal;   // nothing: sent
};

// Takes the parameter through WithParamInterface because PrintPDFTool is already a testing::Test;
// TestWithParam would bring in a second one.
class PrintPDFPaperWishes : public PrintPDFTool, public testing::WithParamInterface<PaperCase> {};

// A Letter PDF does not fit A4 unshrunk, so a named A4 is refused where a
// shrunk-to-fit A4 is printed.
TEST_P(PrintPDFPaperWishes, FollowPaperAndShrinkToFit) {
    // A refusal for the paper has to come before the question, so nobody is asked to accept a
    // print that can't be made.
    const auto reply = print(GetParam().arguments);
    if (GetParam().question) {
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_EQ(questions[0].message, *GetParam().question);
    } else {
        EXPECT_TRUE(questions.empty());
    }
    if (GetParam().refusal) {
        EXPECT_EQ(reply, (ToolReply{*GetParam().refusal, true}));
        EXPECT_TRUE(system->submissions.empty());
    } else {
        EXPECT_FALSE(reply.isError) << reply.text;
        EXPECT_EQ(system->submissions.size(), 1u);
    }
}

// The width alone causes this: 215.9 mm is more than 210 mm, while 279.4 mm would fit within 297
// mm.
const std::string letterOnA4 =
    "The PDF has a page of 215.9 × 279.4 mm, larger than iso_a4_210x297mm (210 × 297 mm). Nothing was printed. Ask "
    "the user whether to shrink the PDF to fit that paper.";

// Starts from the Letter file's path and adds the given members. Since they are assigned by key, a
// "path" among them would replace the default one.
JSONValue letterWith(std::initializer_list<std::pair<std::string, JSONValue>> members) {
    JSONValue::Object arguments{{"path", "~/Documents/letter.pdf"}};
    for (const auto& [key, value] : members) arguments[key] = value;
    return arguments;
}

// Leaving shrinkToFit out, false and null all mean no shrinking. An empty paper counts as a name
// that no paper has, so it is refused with the list of papers instead of falling back to the PDF's
// own size.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintPDFPaperWishes,
    testing::Values(
        PaperCase{"NamedWithShrinkLeftOut", letterWith({{"paper", "iso_a4_210x297mm"}}), std::nullopt, letterOnA4},
        PaperCase{"NamedWithShrinkFalse", letterWith({{"paper", "iso_a4_210x297mm"}, {"shrinkToFit", false}}),
                  std::nullopt, letterOnA4},
        PaperCase{"NamedWithShrinkNull", letterWith({{"paper", "iso_a4_210x297mm"}, {"shrinkToFit", nullptr}}),
                  std::nullopt, letterOnA4},
        PaperCase{"ShrunkToFit", letterWith({{"paper", "iso_a4_210x297mm"}, {"shrinkToFit", true}}),
                  "Print “letter.pdf”?\nPrinter: Office Laser · Paper: iso_a4_210x297mm (210 × 297 mm)\n"
                  "3 pages · 1 copy · shrunk to 97.3%",
                  std::nullopt},
        PaperCase{"OwnSizeWithShrinkFalse", letterWith({{"shrinkToFit", false}}),
                  "Print “letter.pdf”?\nPrinter: Office Laser · Paper: na_letter_8.5x11in (215.9 × 279.4 mm)\n"
                  "3 pages · 1 copy",
                  std::nullopt},
        PaperCase{"AnEmptyPaperIsAName", letterWith({{"paper", ""}, {"shrinkToFit", true}}), std::nullopt,
                  "Office Laser has no paper “”. Nothing was printed. Its papers: iso_a4_210x297mm (210 × 297 mm), "
                  "na_letter_8.5x11in (215.9 × 279.4 mm)."}),
    [](const auto& info) { return info.param.what; });

// The reply gives the percentage as a number, rounded to one decimal like the confirmation, so the
// two agree.
TEST_F(PrintPDFTool, TheShrunkPrintSaysSoInItsAnswer) {
    const auto reply = answerOf(print(letterWith({{"paper", "iso_a4_210x297mm"}, {"shrinkToFit", true}})));
    EXPECT_EQ(memberOf(reply, "shrunkToPercent"), JSONValue(97.3));
}

struct EarlyRefusalCase {
    std::string what;
    JSONValue arguments;
    std::string reply;
};

// Each case gets a fresh fixture with its own folders, so a log file that exists can only come
// from the call under test.
class PrintPDFEarlyRefusals : public PrintPDFTool, public testing::WithParamInterface<EarlyRefusalCase> {};

TEST_P(PrintPDFEarlyRefusals, AreNeitherAskedNorLogged) {
    EXPECT_EQ(print(GetParam().arguments), (ToolReply{GetParam().reply, true}));
    EXPECT_TRUE(questions.empty());
    EXPECT_TRUE(system->submissions.empty());
    // Checks for the file itself and not for an empty list of records, so even creating an empty
    // log would fail.
    EXPECT_FALSE(std::filesystem::exists(desk.log.file));
}

// Also the reply when paper is null, which counts as left out.
const std::string shrinkWithoutPaper = "To shrink the PDF, name the paper to shrink it onto in paper.";

// Types are not converted: "2" is no number of copies, 1 is no boolean, and 1.5 is not rounded.
// Queue names are matched with their case, so "office" does not find Office. With /etc/passwd,
// zero copies and a shrink without a paper all at once, the shrink rule answers first, which fixes
// the order of the checks.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintPDFEarlyRefusals,
    testing::Values(
        EarlyRefusalCase{"ShrinkWithoutPaper",
                         JSONValue::object({{"path", "~/Downloads/a.pdf"}, {"shrinkToFit", true}}),
                         shrinkWithoutPaper},
        EarlyRefusalCase{"ShrinkWithANullPaper",
                         JSONValue::object({{"path", "~/Downloads/a.pdf"}, {"paper", nullptr}, {"shrinkToFit", true}}),
                         shrinkWithoutPaper},
        // Nothing is vetted before the shrink rule.
        EarlyRefusalCase{"ShrinkWithoutPaperOutsideTheFolders",
                         JSONValue::object({{"path", "/etc/passwd"}, {"shrinkToFit", true}, {"copies", 0}}),
                         shrinkWithoutPaper},
        EarlyRefusalCase{"NoCopies", JSONValue::object({{"path", "~/Downloads/a.pdf"}, {"copies", 0}}),
                         "The number of copies must be 1 or more."},
        EarlyRefusalCase{"NegativeCopies", JSONValue::object({{"path", "~/Downloads/a.pdf"}, {"copies", -3}}),
                         "The number of copies must be 1 or more."},
        EarlyRefusalCase{"NoSuchPrinter", JSONValue::object({{"path", "~/Downloads/a.pdf"}, {"printer", "office"}}),
                         "There is no printer “office” on this computer. Nothing was printed. Call list_printers for the "
                         "printers there are, and name one by its queue."},
        EarlyRefusalCase{"NoArguments", JSONValue::Object{}, argumentsDoNotFit},
        EarlyRefusalCase{"ANullPath", JSONValue::object({{"path", nullptr}}), argumentsDoNotFit},
        EarlyRefusalCase{"APathThatIsNotText", JSONValue::object({{"path", 5}}), argumentsDoNotFit},
        EarlyRefusalCase{"CopiesAsText", JSONValue::object({{"path", "~/Downloads/a.pdf"}, {"copies", "2"}}),
                         argumentsDoNotFit},
        EarlyRefusalCase{"FractionalCopies", JSONValue::object({{"path", "~/Downloads/a.pdf"}, {"copies", 1.5}}),
                         argumentsDoNotFit},
        EarlyRefusalCase{"ShrinkAsText",
                         JSONValue::object({{"path", "~/Downloads/a.pdf"}, {"paper", "iso_a4_210x297mm"},
                                            {"shrinkToFit", "yes"}}),
                         argumentsDoNotFit},
        EarlyRefusalCase{"BothSidesAsANumber", JSONValue::object({{"path", "~/Downloads/a.pdf"}, {"bothSides", 1}}),
                         argumentsDoNotFit},
        EarlyRefusalCase{"PrinterAsANumber", JSONValue::object({{"path", "~/Downloads/a.pdf"}, {"printer", 7}}),
                         argumentsDoNotFit},
        EarlyRefusalCase{"PaperAsABoolean", JSONValue::object({{"path", "~/Downloads/a.pdf"}, {"paper", false}}),
                         argumentsDoNotFit},
        EarlyRefusalCase{"NotAnObject", JSONValue::array({"~/Downloads/a.pdf"}), argumentsDoNotFit}),
    [](const auto& info) { return info.param.what; });

TEST_F(PrintPDFTool, AFileRefusalIsTheErrorReply) {
    const auto reply = print(path("/etc/passwd"));
    // The expected text comes from the folder check itself, so this test proves that the tool
    // passes the refusal on unchanged and leaves its wording to other tests.
    const auto refusal = desk.folders.checkFile("/etc/passwd");
    ASSERT_TRUE(std::holds_alternative<plumeo::FileRefusal>(refusal));
    EXPECT_EQ(reply, (ToolReply{std::get<plumeo::FileRefusal>(refusal).reply(), true}));
    EXPECT_TRUE(questions.empty());
}

// Unlike the early refusals, a declined print had reached the person, so it leaves a record with
// the outcome cancelled although no job was sent.
TEST_F(PrintPDFTool, ADeclinedQuestionIsAnErrorAndLogged) {
    answer = Confirmation::declined;
    EXPECT_EQ(print(path("~/Downloads/a.pdf")), (ToolReply{cancelledAtTheConfirmation, true}));
    EXPECT_TRUE(system->submissions.empty());
    const auto logged = records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0],
              (PrintRecord{clock, "a.pdf", "Office Laser", "Office", 1, 1, PrintRecord::Outcome::cancelled(), true}));
}

// Nobody holds the menu bar app's lock here, so the function passed with the question is empty.
TEST_F(PrintPDFTool, WithoutTheMenuBarAppNoDontAskAgainIsOffered) {
    (void)answerOf(print(path("~/Downloads/a.pdf")));
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_FALSE(questions[0].turnOnNoAsk);
}

TEST_F(PrintPDFTool, WhileTheMenuBarAppRunsDontAskAgainTurnsTheRuleOnForThePlansQueue) {
    // Holding the lock is how the app shows that it is running. The object must live until the end
    // of the test, as its destructor gives the lock up.
    const relayo::InstanceLock menuBarApp(desk.noAsk.menuBarAppLock);
    (void)answerOf(print(JSONValue::object({{"path", "~/Downloads/a.pdf"}, {"printer", "Labels"}})));
    ASSERT_EQ(questions.size(), 1u);
    ASSERT_TRUE(questions[0].turnOnNoAsk);
    // Offering the choice must not write anything; the state changes only once the function is
    // called.
    EXPECT_EQ(desk.noAsk.written(), std::nullopt);

    // The 700 milliseconds show that the stored time is cut to whole seconds: 09:30:00.700 is
    // written as 09:30:00, which equals clock. The queue is Labels, taken from the plan and not
    // from the default printer.
    questions[0].turnOnNoAsk(clock + std::chrono::milliseconds(700));
    EXPECT_EQ(desk.noAsk.written(), (plumeo::NoAsk::State{"Labels", clock}));
}

TEST_F(PrintPDFTool, TheLastAcceptanceOfTheConversationLetsTheNoAskRuleApply) {
    const relayo::InstanceLock menuBarApp(desk.noAsk.menuBarAppLock);
    // Turned on one minute ago, well inside the 15 minutes, and for the queue that the default
    // printer uses.
    desk.noAsk.write("Office", clock - std::chrono::minutes(1));

    (void)answerOf(print(path("~/Downloads/a.pdf")));
    // The rule is on and the app is running, yet the person is still asked, because this call
    // carries no earlier acceptance.
    EXPECT_EQ(questions.size(), 1u) << "no acceptance in this conversation yet";

    // The same print with an acceptance from one minute ago. The number of questions stays at 1,
    // so this second job was sent without asking.
    const auto reply = answerOf(print(path("~/Downloads/a.pdf"), clock - std::chrono::minutes(1)));
    EXPECT_EQ(questions.size(), 1u);
    EXPECT_EQ(memberOf(reply, "note"),
              JSONValue("The user turned on “Don’t ask again for 15 minutes” for this printer in Pelmora Plumeo, so "
                        "this job was sent without a confirmation."));
    const auto logged = records();
    ASSERT_EQ(logged.size(), 2u);
    // The first record belongs to the print that was asked about, the second to the one that was
    // not. The log must show the difference, as the person never confirmed this job itself.
    EXPECT_FALSE(logged[1].userWasAsked);
}

}  // namespace
