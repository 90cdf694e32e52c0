/*
 * Checks how job records become the entries of the print log: which outcome and message each phase
 * gives, how long texts are cut, how entries go to JSON and back, and which records the journal
 * lists. An entry is built from a single JobRecord and dated by when the job was received. Lengths
 * are counted in UTF-16 units, but a cut never splits a character. The final test saves records
 * through JobJournal and reads them back with printLog.
 */
#include "RelayoCore/Support/PrintLog.hpp"

#include "Platform/Unicode.hpp"

#include "RelayoCore/Jobs/JobJournal.hpp"
#include "Support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

using relayo::JobJournal;
using relayo::JobRecord;
using relayo::JobResult;
using relayo::PaperChoice;
using relayo::PrintLogEntry;
using platform::utf16Prefix;
using nlohmann::json;
using testing_support::at;

namespace {

// A fixed present, so the thirty-day limit can be tested to the second.
const platform::Date now = at("2025-06-18T09:30:00Z");
const std::string jobId = "vuk_0f8fad5b-d9cb-469f-a165-70867728950e";

JobRecord recordIn(JobRecord::Phase phase, PaperChoice paper = PaperChoice::printerDefault()) {
    return JobRecord(jobId, "Zebra", "Shipping desk", std::move(paper), at("2025-03-01T09:30:00Z"), std::move(phase));
}

// Pads with zeros to 36 characters, the length of a UUID in text: number 7 becomes "vuk_", 35
// zeros and a 7.
std::string idNumber(int number) {
    const std::string digits = std::to_string(number);
    return "vuk_" + std::string(36 - digits.size(), '0') + digits;
}

}  // namespace

TEST(AgentPrintLog, CutsToWholeCharactersByUTF16Units) {
    const std::string text = "ab\U0001F600";  // the emoji takes two units
    // The letters take two units and the emoji two more, four in all. A limit of 3 would fall
    // inside the emoji, so it is left out whole.
    EXPECT_EQ(utf16Prefix(text, 3), "ab");
    EXPECT_EQ(utf16Prefix(text, 4), text);
    EXPECT_EQ(utf16Prefix(text, 0), "");
    // A letter with a combining mark goes whole or not at all.
    EXPECT_EQ(utf16Prefix("xe\u0301y", 2), "x");
    EXPECT_EQ(utf16Prefix("xe\u0301y", 3), "xe\u0301");
    // Shorter in UTF-16 than in bytes: "été" is 5 bytes and 3 units.
    EXPECT_EQ(utf16Prefix("\u00e9t\u00e9!", 3), "\u00e9t\u00e9");
    // When even the first character does not fit, nothing is left.
    EXPECT_EQ(utf16Prefix("\U0001F600", 1), "");
}

TEST(AgentPrintLog, AnEntryPerPhase) {
    struct Case {
        JobRecord::Phase phase;
        PrintLogEntry::Outcome outcome;
        std::optional<std::string> message;
    };
    // The three unsettled phases share one message, and Finished and Reported read alike for the
    // same result. The failure of 600 characters shows the message limit of 500.
    const std::vector<Case> cases{
        {JobRecord::Claiming{}, PrintLogEntry::Outcome::unknown, "Still in progress."},
        {JobRecord::Claimed{}, PrintLogEntry::Outcome::unknown, "Still in progress."},
        {JobRecord::Submitted{4, now}, PrintLogEntry::Outcome::unknown, "Still in progress."},
        {JobRecord::Dropped{}, PrintLogEntry::Outcome::cancelled,
         "Not printed: the job expired or was cancelled before this computer could take it."},
        {JobRecord::Finished{JobResult::done(), 4}, PrintLogEntry::Outcome::done, std::nullopt},
        {JobRecord::Reported{JobResult::done()}, PrintLogEntry::Outcome::done, std::nullopt},
        {JobRecord::Finished{JobResult::failed(std::string(600, 'x')), std::nullopt}, PrintLogEntry::Outcome::failed,
         std::string(500, 'x')},
        {JobRecord::Reported{JobResult::failed("Out of paper")}, PrintLogEntry::Outcome::failed, "Out of paper"},
    };
    for (const auto& [phase, outcome, message] : cases) {
        const PrintLogEntry entry(recordIn(phase));
        // The entry carries the time the job was received, even for the submitted phase, which
        // holds a different time of its own.
        EXPECT_EQ(entry, PrintLogEntry("2025-03-01T09:30:00Z", "Shipping desk", std::nullopt, outcome, message, jobId))
            << relayo::outcomeText(outcome);
    }
}

TEST(AgentPrintLog, CutsPrinterNamesAndPaperNames) {
    JobRecord record = recordIn(JobRecord::Claimed{}, PaperChoice::named(std::string(130, 'p')));
    // 199 letters and an emoji make 201 units. The result keeps just the letters: the emoji is
    // dropped as a whole, not halved.
    record.printerName = std::string(199, 'n') + "\U0001F600";
    const PrintLogEntry entry(record);
    EXPECT_EQ(entry.printerName, std::string(199, 'n'));
    EXPECT_EQ(entry.paper, std::string(128, 'p'));
    // The choice of the template's size has no paper name, so the entry gets a fixed text.
    EXPECT_EQ(PrintLogEntry(recordIn(JobRecord::Claimed{}, PaperChoice::templateSize())).paper, "template size");
}

TEST(AgentPrintLog, WritesEveryMemberAndReadsThemBack) {
    const PrintLogEntry done(recordIn(JobRecord::Reported{JobResult::done()}));
    EXPECT_EQ(done.json(), json::parse(R"({"at": "2025-03-01T09:30:00Z", "printerName": "Shipping desk",
        "paper": null, "outcome": "done", "message": null,
        "jobId": "vuk_0f8fad5b-d9cb-469f-a165-70867728950e"})"));
    // decode() returns either an entry or a DecodingError, so the expected entry is wrapped in the
    // same type.
    EXPECT_EQ(PrintLogEntry::decode(done.json()), (relayo::Decoded<PrintLogEntry>{done}));

    const PrintLogEntry failed(recordIn(JobRecord::Reported{JobResult::failed("Jam")}, PaperChoice::named("A6")));
    EXPECT_EQ(PrintLogEntry::decode(failed.json()), (relayo::Decoded<PrintLogEntry>{failed}));

    // A missing paper or message reads the same as null, although json() writes both members out.
    json withoutOptional = done.json();
    withoutOptional.erase("paper");
    withoutOptional.erase("message");
    EXPECT_EQ(PrintLogEntry::decode(withoutOptional), (relayo::Decoded<PrintLogEntry>{done}));

    // None of the phases tested above gives this outcome, yet a stored entry with it must still be
    // readable.
    json expired = done.json();
    expired["outcome"] = "expired";
    ASSERT_TRUE(std::holds_alternative<PrintLogEntry>(PrintLogEntry::decode(expired)));
    EXPECT_EQ(std::get<PrintLogEntry>(PrintLogEntry::decode(expired)).outcome, PrintLogEntry::Outcome::expired);

    // Outcome names are matched by exact case, and null is refused for the outcome and the time.
    // Paper may be null, but not a number.
    for (const auto& [name, value] : std::vector<std::pair<const char*, json>>{
             {"outcome", "Done"}, {"outcome", nullptr}, {"at", nullptr}, {"jobId", 5}, {"paper", 5}}) {
        json broken = done.json();
        broken[name] = value;
        EXPECT_TRUE(std::holds_alternative<relayo::DecodingError>(PrintLogEntry::decode(broken))) << broken;
    }
}

TEST(AgentPrintLog, TheJournalsLogHoldsTheLastThirtyDaysByReceivedTimeNewestFirst) {
    testing_support::TemporaryFolder folder;
    JobJournal journal(folder.path() / "jobs.json", now);
    const auto second = std::chrono::seconds(1);
    const auto day = std::chrono::days(1);
    const auto save = [&](int number, platform::Date receivedAt, JobRecord::Phase phase = JobRecord::Claimed{},
                          std::optional<platform::Date> settledAt = std::nullopt) {
        journal.save(JobRecord(idNumber(number), "Zebra", "Desk", PaperChoice::printerDefault(), receivedAt,
                               std::move(phase), settledAt));
    };
    // 2,592,000 seconds are exactly thirty days: a job received that long ago is left out, and one
    // received a second later (number 2) is still listed.
    save(1, now - 2'592'000 * second);
    save(2, now - 2'591'999 * second);
    // Received 35 days ago but settled only 25 days ago: the log goes by the time of receipt, so
    // this job is not in it.
    save(3, now - 35 * day, JobRecord::Reported{JobResult::done()}, now - 25 * day);
    save(4, now - 40 * day);
    // A time of receipt in the future is not filtered out and sorts first.
    save(5, now + day);
    save(6, now - day);
    save(7, now - day);
    save(8, now - 2 * day);

    std::vector<std::string> ids;
    for (const PrintLogEntry& entry : journal.printLog(now)) ids.push_back(entry.jobId);
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_EQ(ids[0], idNumber(5));
    // Numbers 6 and 7 were received at the same moment, so their order is left open and they are
    // compared as a set.
    EXPECT_EQ((std::set<std::string>{ids[1], ids[2]}), (std::set<std::string>{idNumber(6), idNumber(7)}));
    EXPECT_EQ(ids[3], idNumber(8));
    EXPECT_EQ(ids[4], idNumber(2));
    // Being too old for the log does not mean being gone: the journal still holds the record.
    EXPECT_TRUE(journal.records().contains(idNumber(3)));
}
