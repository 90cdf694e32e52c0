/*
 * Builds CUPS queues in memory and checks which of them are reported, how their texts, papers and
 * sizes are cleaned, and what JSON printersBody makes of the result. The path runs from a
 * CUPSQueue through fromQueue, which converts one queue, or report, which also drops unusable and
 * repeated names and limits the list, to the body. The last test sends queues read back from a
 * test scheduler along the same path, so it also covers what installedQueues delivers.
 */
#include "RelayoCore/Printers/ReportedPrinter.hpp"
#include "RelayoCore/Printers/ReportedPrinterJSON.hpp"

#include "RelayoCore/CUPS/CUPSPrinters.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/Unicode.hpp"
#include "Support/TestScheduler.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

using relayo::CUPSQueue;
using relayo::ReportedPrinter;
using State = ReportedPrinter::State;
using Paper = ReportedPrinter::Paper;

namespace {

// With no info text the reported name falls back to the queue's own name, so tests that pass only
// a name expect that text in both places.
CUPSQueue queueNamed(std::string name, std::optional<std::string> info = std::nullopt) {
    CUPSQueue queue;
    queue.name = std::move(name);
    queue.info = std::move(info);
    return queue;
}

std::vector<std::string> reportedQueues(const std::vector<CUPSQueue>& queues) {
    std::vector<std::string> names;
    for (const auto& printer : ReportedPrinter::report(queues)) names.push_back(printer.queue);
    return names;
}

// The count is of repetitions, not of bytes or characters: an emoji repeated 64 times makes 256
// bytes and 128 UTF-16 units.
std::string repeated(std::string_view text, size_t count) {
    std::string result;
    for (size_t index = 0; index < count; ++index) result += text;
    return result;
}

// A paper with neither size nor display name, which must come out with these values absent rather
// than zero or empty.
CUPSQueue::Media media(std::string name) { return {std::move(name), std::nullopt, std::nullopt}; }

std::vector<std::string> paperNames(const ReportedPrinter& printer) {
    std::vector<std::string> names;
    for (const auto& paper : printer.papers) names.push_back(paper.name);
    return names;
}

}  // namespace

// A queue with an unusable name is dropped whole. The name is not trimmed or repaired, so
// "Office\n" is lost rather than reported as "Office".
TEST(ReportedPrinters, ReportsOnlyQueueNamesTheServerTakes) {
    struct Case {
        std::string name;
        bool reported;
    };
    // The length limit lies between the rows of 127 and 128. The last row gives its length
    // explicitly, because a plain literal would end at the NUL and leave "Off", a usable name that
    // would hide the case.
    const std::vector<Case> cases{
        {"Office", true},
        {"x", true},
        {"Label_Printer-2.0@front", true},
        {repeated("q", 127), true},
        {repeated("q", 128), false},
        {"", false},
        {"Front Desk", false},
        {"Office/2", false},
        {"Büro", false},
        {"Office\n", false},
        {"\tOffice", false},
        {"Office+2", false},
        {std::string("Off\0ice", 7), false},
    };
    for (const auto& [name, reported] : cases) {
        // The filter inside report() and the public name check must agree on each name.
        EXPECT_EQ(ReportedPrinter::report({queueNamed(name)}).size(), reported ? 1u : 0u) << '"' << name << '"';
        EXPECT_EQ(ReportedPrinter::isReportableQueueName(name), reported) << '"' << name << '"';
    }
}

TEST(ReportedPrinters, KeepsTheFirstQueueOfEachName) {
    // Four queues give three printers. The second "Labels" goes although its description differs,
    // and "labels" stays because letter case makes it another name.
    const auto printers = ReportedPrinter::report(
        {queueNamed("Labels", "first"), queueNamed("Office"), queueNamed("Labels", "second"), queueNamed("labels")});
    ASSERT_EQ(printers.size(), 3u);
    EXPECT_EQ(printers[0].queue, "Labels");
    EXPECT_EQ(printers[0].name, "first");
    EXPECT_EQ(printers[1].queue, "Office");
    EXPECT_EQ(printers[2].queue, "labels");
}

TEST(ReportedPrinters, ReportsTheFirstHundredKeptQueues) {
    // Dropped and repeated queues do not take up places among the hundred.
    std::vector<CUPSQueue> queues{queueNamed("not valid"), queueNamed("printer-0")};
    // The input holds 132 queues with 130 distinct usable names. Were the limit applied before the
    // dropping, the first 100 inputs would leave only printer-0 to printer-97, while the expected
    // list runs to printer-99.
    std::vector<std::string> expected;
    for (int index = 0; index < 130; ++index) {
        const std::string name = "printer-" + std::to_string(index);
        queues.push_back(queueNamed(name));
        if (index < 100) expected.push_back(name);
    }
    EXPECT_EQ(reportedQueues(queues), expected);
    EXPECT_TRUE(ReportedPrinter::report({}).empty());
}

TEST(ReportedPrinters, IsOfflineOnlyWhenTheSchedulerReportsIt) {
    struct Case {
        std::vector<std::string> reasons;
        State state;
    };
    // A reason counts when it begins with "offline-report", so "offline-report-from-driver"
    // matches and "com.acme-offline-report", which only ends with it, does not. It may follow
    // other reasons in the list. A paused or empty printer stays online.
    const std::vector<Case> cases{
        {{}, State::online},
        {{"none"}, State::online},
        {{"offline-report"}, State::offline},
        {{"media-low-warning", "offline-report"}, State::offline},
        {{"offline-report-from-driver"}, State::offline},
        {{"offline-error"}, State::online},
        {{"offline-warning"}, State::online},
        {{"offline"}, State::online},
        {{"paused"}, State::online},
        {{"media-empty-error", "cover-open-error"}, State::online},
        {{"com.acme-offline-report"}, State::online},
    };
    for (const auto& [reasons, state] : cases) {
        CUPSQueue queue = queueNamed("Office");
        queue.stateReasons = reasons;
        EXPECT_EQ(ReportedPrinter::fromQueue(queue).state, state) << testing::PrintToString(reasons);
    }
}

TEST(ReportedPrinters, CleansTheDescriptionAndTheDriver) {
    // Each text is read both as the description (the name falls back to the
    // queue's) and as the make and model (nothing when nothing is left).
    const std::string letters200 = repeated("a", 200);
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> cleaned;
    };
    // A character made of several code points is kept or dropped whole. The thumbs-up takes 2
    // units: after 198 letters it makes 200 and fits, after 199 it makes 201 and goes, leaving 199
    // letters. An e goes together with its combining accent, and an emoji with a skin tone, 4
    // units, fits after 196 letters but not after 197. Trimming takes blanks, em spaces and byte
    // order marks off both ends in any mix, but leaves those inside the text.
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\n\r ", std::nullopt},
        {"  \xEF\xBB\xBF ", std::nullopt},
        {"Label printer", "Label printer"},
        {"  Front  desk\n", "Front  desk"},
        {"\xEF\xBB\xBF\tFront desk \xEF\xBB\xBF\n", "Front desk"},
        {" \xEF\xBB\xBF \xEF\xBB\xBF Front desk", "Front desk"},
        {"\xE2\x80\x83" "Em spaced\xE2\x80\x83", "Em spaced"},
        {"Front\xEF\xBB\xBF" "desk", "Front\xEF\xBB\xBF" "desk"},
        // Cut to 200 UTF-16 units at a whole character.
        {repeated("a", 250), letters200},
        {letters200, letters200},
        {repeated("é", 200) + "x", repeated("é", 200)},
        {repeated("a", 198) + "👍", repeated("a", 198) + "👍"},
        {repeated("a", 199) + "👍", repeated("a", 199)},
        {repeated("a", 199) + "e\xCC\x81", repeated("a", 199)},
        {repeated("a", 198) + "e\xCC\x81", repeated("a", 198) + "e\xCC\x81"},
        {repeated("a", 196) + "👍🏽", repeated("a", 196) + "👍🏽"},
        {repeated("a", 197) + "👍🏽", repeated("a", 197)},
        // Bytes that are not UTF-8 are repaired before trimming and cutting.
        {"Caf\xE9 printer", "Caf\xEF\xBF\xBD printer"},
        {" \xFF\n", "\xEF\xBF\xBD"},
        {repeated("a", 199) + "\xF0\x9F", repeated("a", 199) + "\xEF\xBF\xBD"},
    };
    // Because repair comes first, a lone bad byte between blanks becomes U+FFFD, which trimming
    // leaves, and the text counts as present. A broken emoji after 199 letters becomes a single
    // U+FFFD of 1 unit and just fits.
    for (const auto& [text, cleaned] : cases) {
        CUPSQueue queue = queueNamed("Office", text);
        queue.makeAndModel = text;
        const auto printer = ReportedPrinter::fromQueue(queue);
        const std::string shown = testing::PrintToString(text);
        EXPECT_EQ(printer.name, cleaned.value_or("Office")) << shown;
        EXPECT_EQ(printer.driver, cleaned) << shown;
    }
}

TEST(ReportedPrinters, ReportsPapersWithUsableNamesOnceInMillimetres) {
    CUPSQueue queue = queueNamed("Labels");
    // Sizes are in hundredths of a millimetre, so 10160 by 15240 means 101.6 by 152.4 mm. An
    // empty, repeated or overlong paper name removes the whole entry; unlike a display name, it is
    // not cut to fit.
    queue.media = {
        {"na_index-4x6_4x6in", CUPSQueue::Size{10160, 15240}, "  4 × 6 Shipping Label\n"},
        media(""),
        {"iso_a4_210x297mm", CUPSQueue::Size{21000, 29700}, " \xEF\xBB\xBF "},
        {"na_index-4x6_4x6in", CUPSQueue::Size{1, 1}, "a repeated name"},
        media("roll_current_0x0mm"),
        media(repeated("m", 128)),
        media(repeated("n", 129)),
        // Lengths count UTF-16 units: 64 emoji are 128 units, 65 are 130.
        media(repeated("📄", 64)),
        media(repeated("📄", 65)),
        media("vendor_\xFF"),
        {"oe_label_1x1in", CUPSQueue::Size{2540, 2540}, repeated("a", 199) + "👍"},
    };
    // Seven of the eleven papers remain. The repeated name keeps its first size, not the later 1
    // by 1. The A4 display name holds only blanks and a byte order mark, so it is absent, and the
    // last one loses its emoji because 199 + 2 units pass 200.
    const std::vector<Paper> expected{
        {"na_index-4x6_4x6in", 101.6, 152.4, "4 × 6 Shipping Label"},
        {"iso_a4_210x297mm", 210.0, 297.0, std::nullopt},
        {"roll_current_0x0mm", std::nullopt, std::nullopt, std::nullopt},
        {repeated("m", 128), std::nullopt, std::nullopt, std::nullopt},
        {repeated("📄", 64), std::nullopt, std::nullopt, std::nullopt},
        {"vendor_\xEF\xBF\xBD", std::nullopt, std::nullopt, std::nullopt},
        {"oe_label_1x1in", 25.4, 25.4, repeated("a", 199)},
    };
    EXPECT_EQ(ReportedPrinter::fromQueue(queue).papers, expected);
}

TEST(ReportedPrinters, ReportsTheFirstFiveHundredKeptPapers) {
    CUPSQueue queue = queueNamed("Labels");
    std::vector<std::string> expected;
    // The empty name and the extra "paper-0" must not use up places. If they did, the list would
    // end at paper-497 instead of paper-499.
    queue.media = {media(""), media("paper-0")};
    for (int index = 0; index < 600; ++index) {
        const std::string name = "paper-" + std::to_string(index);
        queue.media.push_back(media(name));
        if (index < 500) expected.push_back(name);
    }
    EXPECT_EQ(paperNames(ReportedPrinter::fromQueue(queue)), expected);
}

TEST(ReportedPrinters, GivesTheCustomSizesInMillimetres) {
    CUPSQueue queue = queueNamed("Office");
    EXPECT_EQ(ReportedPrinter::fromQueue(queue).customSize, std::nullopt);
    // Each pair is minimum then maximum, width before height. The zero minimum stays a real 0.0,
    // and 100001 becomes 1000.01, so hundredths are not rounded away.
    queue.customSizes = CUPSQueue::SizeRange{{7620, 21590}, {0, 100001}};
    EXPECT_EQ(ReportedPrinter::fromQueue(queue).customSize,
              (ReportedPrinter::CustomSizeRange{76.2, 215.9, 0.0, 1000.01}));
}

TEST(ReportedPrinters, TakesTheAirPrintMark) {
    CUPSQueue queue = queueNamed("Office");
    EXPECT_FALSE(ReportedPrinter::fromQueue(queue).airPrint);
    queue.isAirPrint = true;
    EXPECT_TRUE(ReportedPrinter::fromQueue(queue).airPrint);
}

TEST(ReportedPrintersJSON, WritesEveryKeyWithNullForWhatIsAbsent) {
    // This queue has a value for every key and the second one only its name, so the body shows
    // both forms: null for absent values, but an empty array for absent papers.
    CUPSQueue labels = queueNamed("Labels", "Label printer");
    labels.stateReasons = {"offline-report"};
    labels.isAirPrint = true;
    labels.media = {{"na_index-4x6_4x6in", CUPSQueue::Size{10160, 15240}, "4 × 6 Shipping Label"},
                    media("roll_current_0x0mm")};
    labels.customSizes = CUPSQueue::SizeRange{{2540, 10160}, {2540, 100000}};
    labels.makeAndModel = "Acme Label 4";

    // Parsed JSON values are compared, so key order and spacing do not matter, while a missing or
    // extra key fails.
    const auto body = relayo::printersBody(ReportedPrinter::report({labels, queueNamed("Office")}));
    EXPECT_EQ(body, nlohmann::json::parse(R"({"printers": [
        {"queue": "Labels", "name": "Label printer", "state": "offline", "airPrint": true,
         "papers": [
             {"name": "na_index-4x6_4x6in", "widthMm": 101.6, "heightMm": 152.4,
              "displayName": "4 × 6 Shipping Label"},
             {"name": "roll_current_0x0mm", "widthMm": null, "heightMm": null, "displayName": null}],
         "customSize": {"minWidthMm": 25.4, "maxWidthMm": 101.6, "minHeightMm": 25.4, "maxHeightMm": 1000.0},
         "driver": "Acme Label 4"},
        {"queue": "Office", "name": "Office", "state": "online", "airPrint": false, "papers": [],
         "customSize": null, "driver": null}]})"));
    EXPECT_EQ(relayo::printersBody({}).dump(), R"({"printers":[]})");
}

TEST(ReportedPrintersJSON, ABodyOfTextsThatWereNotUTF8CanBeWritten) {
    // The JSON writer throws on bytes that are not UTF-8: every text from
    // CUPS must have been repaired before it gets there.
    CUPSQueue queue = queueNamed("Office", "Caf\xE9");
    // C0 and AF give one replacement character each, and the encoded surrogate ED A0 80 in the
    // display name below gives three, one for each byte.
    queue.makeAndModel = "Acme \xC0\xAF";
    queue.media = {{"vendor_\xFE", CUPSQueue::Size{100, 100}, "Label \xED\xA0\x80"}};
    const std::string written = relayo::printersBody(ReportedPrinter::report({queue})).dump();
    EXPECT_TRUE(platform::isValidUTF8(written));
    const auto read = nlohmann::json::parse(written)["printers"][0];
    EXPECT_EQ(read["name"], "Caf\xEF\xBF\xBD");
    EXPECT_EQ(read["driver"], "Acme \xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(read["papers"][0]["name"], "vendor_\xEF\xBF\xBD");
    EXPECT_EQ(read["papers"][0]["displayName"], "Label \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

namespace {

// Describes one paper of 288 by 432 points, which is 4 by 6 inches at 72 points to the inch, and
// sets the AirPrint mark. The raw string needs its own delimiter because the product line holds a
// closing bracket followed by a quote, which would end a plain raw string early.
const std::string labelPrinterPPD = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*Manufacturer: "Acme"
*ModelName: "Acme Label 4"
*NickName: "Acme Label 4"
*ShortNickName: "Acme Label 4"
*PCFileName: "ACMELBL4.PPD"
*Product: "(Acme Label 4)"
*PSVersion: "(3010.000) 0"
*APAirPrint: True
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: w288h432
*PageSize w288h432/4 × 6 Shipping Label: "<</PageSize[288 432]>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: w288h432
*PageRegion w288h432/4 × 6 Shipping Label: "<</PageSize[288 432]>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: w288h432
*ImageableArea w288h432/4 × 6 Shipping Label: "0 0 288 432"
*DefaultPaperDimension: w288h432
*PaperDimension w288h432/4 × 6 Shipping Label: "288 432"
)PPD";

// Looking up by queue name keeps the scheduler test free of the order in which queues are listed.
// The pointer leads into the given vector and holds only while that vector lives unchanged; a
// queue that is not there gives null.
const ReportedPrinter* reported(const std::vector<ReportedPrinter>& printers, const std::string& queue) {
    for (const auto& printer : printers) {
        if (printer.queue == queue) return &printer;
    }
    return nullptr;
}

}  // namespace

TEST(ReportedPrintersScheduler, ReportsTheInstalledQueues) {
    testing_support::TestScheduler scheduler;
    scheduler.addEmulatedPrinter(
        "Office", *platform::readWholeFile(testing_support::supportFolder() / "emulated-printer-attributes.txt"));
    // The -D text carries a blank, a byte order mark and a line end that must be gone from the
    // reported name, and the option sets the reason that makes the queue offline.
    scheduler.command({"lpadmin", "-p", "Office", "-D", " \xEF\xBB\xBF" "Office printer\n", "-o",
                       "printer-state-reasons=offline-report"});
    scheduler.addQueueWithPPD("Labels", labelPrinterPPD);
    // A name the server does not take.
    scheduler.addQueueWithPPD("Büro", labelPrinterPPD);
    scheduler.use();

    const auto queues = relayo::CUPSPrinters::installedQueues();
    ASSERT_TRUE(queues);
    // All three queues arrive here, which shows that "Büro" is dropped by report() and not
    // earlier.
    ASSERT_EQ(queues->size(), 3u);
    const auto printers = ReportedPrinter::report(*queues);
    ASSERT_EQ(printers.size(), 2u);
    EXPECT_EQ(reported(printers, "Büro"), nullptr);

    const ReportedPrinter* office = reported(printers, "Office");
    ASSERT_NE(office, nullptr);
    EXPECT_EQ(office->name, "Office printer");
    EXPECT_EQ(office->state, State::offline);
    EXPECT_FALSE(office->airPrint);
    const std::vector<Paper> officePapers{
        {"na_index-4x6_4x6in", 101.6, 152.4, std::nullopt},
        {"iso_a4_210x297mm", 210.0, 297.0, std::nullopt},
        {"na_letter_8.5x11in", 215.9, 279.4, std::nullopt},
    };
    EXPECT_EQ(office->papers, officePapers);
    EXPECT_EQ(office->customSize, (ReportedPrinter::CustomSizeRange{76.2, 215.9, 127.0, 355.6}));
    // The scheduler's own words for its driver ("… IPP Everywhere").
    ASSERT_TRUE(office->driver);
    EXPECT_NE(office->driver->find("IPP Everywhere"), std::string::npos) << *office->driver;

    const ReportedPrinter* labels = reported(printers, "Labels");
    ASSERT_NE(labels, nullptr);
    EXPECT_EQ(labels->name, "Labels");
    EXPECT_EQ(labels->state, State::online);
    EXPECT_TRUE(labels->airPrint);
    // The PPD's w288h432 comes back under a standard paper name, with 288 / 72 × 25.4 = 101.6 mm
    // as its width and the PPD's own label as the display name.
    EXPECT_EQ(labels->papers, (std::vector<Paper>{{"na_index-4x6_4x6in", 101.6, 152.4, "4 × 6 Shipping Label"}}));
    EXPECT_EQ(labels->driver, "Acme Label 4");

    const auto written = nlohmann::json::parse(relayo::printersBody(printers).dump());
    EXPECT_EQ(written["printers"].size(), 2u);
}
