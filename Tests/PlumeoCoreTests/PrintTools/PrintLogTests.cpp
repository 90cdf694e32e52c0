#include "PlumeoCore/PrintTools/PrintLog.hpp"

#include "Platform/FileSystem.hpp"
#include "PlumeoCore/Conversation/LocalFiles.hpp"
#include "PlumeoCore/PrintTools/LogLines.hpp"
#include "Support/EventDeadline.hpp"
#include "Support/TestSupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>

using plumeo::PrintLog;
using plumeo::PrintPlan;
using plumeo::PrintRecord;
using Outcome = plumeo::PrintRecord::Outcome;
using testing_support::ScopedEnvironment;
using testing_support::ScopedUmask;
using testing_support::TemporaryFolder;
using testing_support::writeFile;

using testing_support::at;
using testing_support::permissions;

namespace {

using std::chrono::days;
using std::chrono::seconds;

const platform::Date noon = at("2025-06-18T12:00:00Z");

PrintRecord record(platform::Date time, std::string file, Outcome result = Outcome::sent(1),
                   bool userWasAsked = true) {
    return PrintRecord{time, std::move(file), "Office Laser", "Office_Laser", 3, 2, std::move(result), userWasAsked};
}

std::string contents(const std::filesystem::path& file) { return platform::readWholeFile(file).value_or("<none>"); }

struct stat statusOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status;
}

// A rewrite puts a new file in the log's place; an append keeps the file.
ino_t identity(const std::filesystem::path& path) { return statusOf(path).st_ino; }

// The descriptor of this process that is open on the file, if any.
std::optional<int> openDescriptor(const std::filesystem::path& file) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == file) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return std::nullopt;
}

bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + testing_support::eventDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace

TEST(PrintRecord, IsMadeFromAPlan) {
    PrintPlan plan;
    plan.file = plumeo::PrintableFile{"/home/someone/Downloads/Quarterly report.pdf"};
    plan.queue = "Office_Laser";
    plan.printer = "Office Laser";
    plan.pages = 7;
    plan.copies = 3;
    const auto made = PrintRecord::from(noon, plan, Outcome::sent(41), false);
    EXPECT_EQ(made, (PrintRecord{noon, "Quarterly report.pdf", "Office Laser", "Office_Laser", 7, 3,
                                 Outcome::sent(41), false}));
}

TEST(PrintRecord, JobIdIsThatOfSentAndCancelledAfterSending) {
    EXPECT_EQ(record(noon, "a.pdf", Outcome::sent(12)).jobId(), 12);
    EXPECT_EQ(record(noon, "a.pdf", Outcome::cancelledAfterSending(13)).jobId(), 13);
    EXPECT_EQ(record(noon, "a.pdf", Outcome::failed("No paper.")).jobId(), std::nullopt);
    EXPECT_EQ(record(noon, "a.pdf", Outcome::cancelled()).jobId(), std::nullopt);
}

TEST(PrintRecord, OutcomesCompareByTheirCaseAndPayload) {
    EXPECT_EQ(Outcome::sent(3), Outcome::sent(3));
    EXPECT_NE(Outcome::sent(3), Outcome::sent(4));
    EXPECT_NE(Outcome::sent(3), Outcome::cancelledAfterSending(3));
    EXPECT_EQ(Outcome::failed("a"), Outcome::failed("a"));
    EXPECT_NE(Outcome::failed("a"), Outcome::failed("b"));
    EXPECT_EQ(Outcome::cancelled(), (Outcome{Outcome::Kind::cancelled, 9, "ignored"}));
    EXPECT_NE(record(noon, "a.pdf"), record(noon + seconds(1), "a.pdf"));
    EXPECT_NE(record(noon, "a.pdf", Outcome::sent(1), true), record(noon, "a.pdf", Outcome::sent(1), false));
}

TEST(PrintRecord, LinesHaveTheirMembersInWireOrder) {
    struct Case {
        PrintRecord record;
        std::string line;
    };
    const std::vector<Case> cases{
        {record(noon, "report.pdf", Outcome::sent(12)),
         R"({"copies":2,"file":"report.pdf","jobId":12,"pages":3,"printer":"Office Laser","queue":"Office_Laser","result":"sent","time":"2025-06-18T12:00:00Z"})"},
        {record(noon, "report.pdf", Outcome::sent(12), false),
         R"({"copies":2,"file":"report.pdf","jobId":12,"notAsked":true,"pages":3,"printer":"Office Laser","queue":"Office_Laser","result":"sent","time":"2025-06-18T12:00:00Z"})"},
        {record(noon, "report.pdf", Outcome::cancelledAfterSending(12)),
         R"({"copies":2,"file":"report.pdf","jobId":12,"pages":3,"printer":"Office Laser","queue":"Office_Laser","result":"cancelled","time":"2025-06-18T12:00:00Z"})"},
        {record(noon, "a/b \"c\".pdf", Outcome::failed("The file changed / moved.")),
         R"({"copies":2,"file":"a/b \"c\".pdf","pages":3,"printer":"Office Laser","queue":"Office_Laser","reason":"The file changed / moved.","result":"failed","time":"2025-06-18T12:00:00Z"})"},
        {record(noon, "report.pdf", Outcome::cancelled(), false),
         R"({"copies":2,"file":"report.pdf","notAsked":true,"pages":3,"printer":"Office Laser","queue":"Office_Laser","result":"cancelled","time":"2025-06-18T12:00:00Z"})"},
        // Times are written in whole seconds.
        {record(noon + std::chrono::milliseconds(999), "report.pdf", Outcome::cancelled()),
         R"({"copies":2,"file":"report.pdf","pages":3,"printer":"Office Laser","queue":"Office_Laser","result":"cancelled","time":"2025-06-18T12:00:00Z"})"},
    };
    for (const auto& [written, line] : cases) {
        EXPECT_EQ(written.line(), line + "\n");
        const auto readBack = PrintRecord::read(line);
        ASSERT_TRUE(readBack) << line;
        auto expected = written;
        expected.time = std::chrono::floor<seconds>(written.time);
        EXPECT_EQ(*readBack, expected) << line;
    }
}

TEST(PrintRecord, ReadsLinesAsTheLogWritesThem) {
    const std::string common = R"("copies":2,"file":"r.pdf","pages":3,"printer":"P","queue":"Q","time":"2025-06-18T12:00:00Z")";
    auto withCommon = [&](const std::string& more) { return "{" + common + more + "}"; };
    const PrintRecord base{noon, "r.pdf", "P", "Q", 3, 2, Outcome::cancelled(), true};
    auto made = [&](Outcome outcome, bool asked = true) {
        auto expected = base;
        expected.result = std::move(outcome);
        expected.userWasAsked = asked;
        return expected;
    };
    struct Case {
        std::string line;
        std::optional<PrintRecord> expected;
    };
    const std::vector<Case> cases{
        {withCommon(R"(,"result":"sent","jobId":12)"), made(Outcome::sent(12))},
        {withCommon(R"(,"result":"sent")"), std::nullopt},
        {withCommon(R"(,"result":"sent","jobId":null)"), std::nullopt},
        {withCommon(R"(,"result":"sent","jobId":"12")"), std::nullopt},
        {withCommon(R"(,"result":"sent","jobId":12.5)"), std::nullopt},
        {withCommon(R"(,"result":"cancelled")"), made(Outcome::cancelled())},
        {withCommon(R"(,"result":"cancelled","jobId":12)"), made(Outcome::cancelledAfterSending(12))},
        {withCommon(R"(,"result":"cancelled","jobId":null)"), made(Outcome::cancelled())},
        {withCommon(R"(,"result":"failed","reason":"Out of paper.")"), made(Outcome::failed("Out of paper."))},
        {withCommon(R"(,"result":"failed")"), std::nullopt},
        {withCommon(R"(,"result":"failed","reason":3)"), std::nullopt},
        {withCommon(R"(,"result":"printed","jobId":12)"), std::nullopt},
        {withCommon(R"(,"result":3)"), std::nullopt},
        {withCommon(R"(,"result":"sent","jobId":12,"notAsked":true)"), made(Outcome::sent(12), false)},
        {withCommon(R"(,"result":"sent","jobId":12,"notAsked":false)"), made(Outcome::sent(12))},
        {withCommon(R"(,"result":"sent","jobId":12,"notAsked":"yes")"), std::nullopt},
        {withCommon(R"(,"result":"sent","jobId":12,"colour":"red","extra":{"a":[1]})"), made(Outcome::sent(12))},
        // Any order and spacing of members.
        {R"({ "result" : "cancelled", "time":"2025-06-18T14:00:00+02:00", "queue":"Q", "printer":"P", "pages":3, "file":"r.pdf", "copies":2 })",
         made(Outcome::cancelled())},
        // Each required member missing, null or of another type.
        {R"({"file":"r.pdf","pages":3,"printer":"P","queue":"Q","time":"2025-06-18T12:00:00Z","result":"cancelled"})", std::nullopt},
        {R"({"copies":2,"pages":3,"printer":"P","queue":"Q","time":"2025-06-18T12:00:00Z","result":"cancelled"})", std::nullopt},
        {R"({"copies":2,"file":"r.pdf","printer":"P","queue":"Q","time":"2025-06-18T12:00:00Z","result":"cancelled"})", std::nullopt},
        {R"({"copies":2,"file":"r.pdf","pages":3,"queue":"Q","time":"2025-06-18T12:00:00Z","result":"cancelled"})", std::nullopt},
        {R"({"copies":2,"file":"r.pdf","pages":3,"printer":"P","time":"2025-06-18T12:00:00Z","result":"cancelled"})", std::nullopt},
        {R"({"copies":2,"file":"r.pdf","pages":3,"printer":"P","queue":"Q","result":"cancelled"})", std::nullopt},
        {R"({"copies":2,"file":"r.pdf","pages":3,"printer":"P","queue":"Q","time":"2025-06-18T12:00:00Z"})", std::nullopt},
        {R"({"copies":"2","file":"r.pdf","pages":3,"printer":"P","queue":"Q","time":"2025-06-18T12:00:00Z","result":"cancelled"})", std::nullopt},
        {R"({"copies":2,"file":"r.pdf","pages":3.5,"printer":"P","queue":"Q","time":"2025-06-18T12:00:00Z","result":"cancelled"})", std::nullopt},
        {R"({"copies":2,"file":null,"pages":3,"printer":"P","queue":"Q","time":"2025-06-18T12:00:00Z","result":"cancelled"})", std::nullopt},
        {R"({"copies":2,"file":"r.pdf","pages":3,"printer":["P"],"queue":"Q","time":"2025-06-18T12:00:00Z","result":"cancelled"})", std::nullopt},
        {R"({"copies":2,"file":"r.pdf","pages":3,"printer":"P","queue":"Q","time":1750248000,"result":"cancelled"})", std::nullopt},
        {R"({"copies":2,"file":"r.pdf","pages":3,"printer":"P","queue":"Q","time":"18 June 2025","result":"cancelled"})", std::nullopt},
        {"plain text", std::nullopt},
        {"[1,2]", std::nullopt},
        {"\"a string\"", std::nullopt},
        {withCommon(R"(,"result":"sent","jobId":12)").substr(0, 40), std::nullopt},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(PrintRecord::read(line), expected) << line;
}

TEST(PrintLog, StandardIsTheSharedFolderLogAndLockSitsBesideIt) {
    TemporaryFolder home;
    ScopedEnvironment data("XDG_DATA_HOME", home.path().string());
    EXPECT_EQ(PrintLog::standard().file, home.path() / "co.pelmora.plumeo/prints.jsonl");
    EXPECT_EQ(PrintLog::standard().lockFile(), home.path() / "co.pelmora.plumeo/prints.jsonl.lock");
    EXPECT_EQ(PrintLog::kept, seconds(2'592'000));
}

TEST(PrintLog, AddOnAMissingLogCreatesThePrivateFolderAndLog) {
    TemporaryFolder folder;
    // With no umask at all, only the modes asked for remain.
    const ScopedUmask noMask(0);
    const PrintLog log{folder.path() / "data/co.pelmora.plumeo/prints.jsonl"};
    log.add(record(noon, "one.pdf", Outcome::sent(5)));
    EXPECT_EQ(contents(log.file), record(noon, "one.pdf", Outcome::sent(5)).line());
    EXPECT_EQ(permissions(log.file), 0600);
    EXPECT_EQ(permissions(log.lockFile()), 0600);
    EXPECT_EQ(permissions(log.file.parent_path()), 0700);
    EXPECT_EQ(permissions(log.file.parent_path().parent_path()), 0700);
    EXPECT_EQ(log.records(), std::vector<PrintRecord>{record(noon, "one.pdf", Outcome::sent(5))});
}

TEST(PrintLog, AddAppendsWhenNothingIsDropped) {
    TemporaryFolder folder;
    const PrintLog log{folder.path() / "prints.jsonl"};
    const std::vector<PrintRecord> added{
        record(noon - days(29), "a.pdf", Outcome::sent(1)),
        record(noon, "b.pdf", Outcome::failed("Refused.")),
        // An older record than the last still appends: nothing is sorted.
        record(noon - days(1), "c.pdf", Outcome::cancelled(), false),
    };
    log.add(added[0]);
    const auto file = identity(log.file);
    std::string expected = added[0].line();
    for (size_t index = 1; index < added.size(); ++index) {
        log.add(added[index]);
        expected += added[index].line();
        EXPECT_EQ(identity(log.file), file) << "appended in place";
    }
    EXPECT_EQ(contents(log.file), expected);
    EXPECT_EQ(log.records(), added);
}

TEST(PrintLog, KeepsOnlyRecordsStrictlyLaterThanThirtyDaysBefore) {
    struct Case {
        std::string what;
        platform::Date old;
        bool kept;
    };
    const std::vector<Case> cases{
        {"31 days older", noon - days(31), false},
        {"exactly 30 days older", noon - days(30), false},
        {"one second less than 30 days older", noon - days(30) + seconds(1), true},
        {"newer than the new record", noon + days(2), true},
    };
    for (const auto& [what, old, kept] : cases) {
        SCOPED_TRACE(what);
        const auto oldRecord = record(old, "old.pdf", Outcome::sent(1));
        const auto newRecord = record(noon, "new.pdf", Outcome::sent(2));

        TemporaryFolder folder;
        const PrintLog viaAdd{folder.path() / "add.jsonl"};
        writeFile(viaAdd.file, oldRecord.line());
        viaAdd.add(newRecord);
        EXPECT_EQ(contents(viaAdd.file), (kept ? oldRecord.line() : "") + newRecord.line());

        const PrintLog viaDropOld{folder.path() / "drop.jsonl"};
        writeFile(viaDropOld.file, oldRecord.line() + newRecord.line());
        viaDropOld.dropOld(noon);
        EXPECT_EQ(contents(viaDropOld.file), (kept ? oldRecord.line() : "") + newRecord.line());
    }
}

// Dates far from now: a log written on a machine whose clock was set
// centuries ahead, or by hand, must read and age like any other.
TEST(PrintLog, RecordsOfFarDatesReadBackAndAgeByTheSameRule) {
    const std::string line =
        R"({"copies":1,"file":"future.pdf","jobId":5,"pages":1,"printer":"Office Laser","queue":"Office_Laser",)"
        R"("result":"sent","time":"2300-01-01T00:00:00Z"})";
    const auto future = PrintRecord::read(line);
    ASSERT_TRUE(future.has_value());
    EXPECT_EQ(future->time, at("2300-01-01T00:00:00Z"));
    EXPECT_EQ(future->line(), line + "\n");

    struct Case {
        std::string what;
        std::string time;  // of the record in the log
        platform::Date now;
        bool kept;
    };
    const std::vector<Case> cases{
        {"a record of 2300 seen today", "2300-01-01T00:00:00Z", noon, true},
        {"a record of 2300 seen one second less than 30 days later", "2300-01-01T00:00:00Z",
         at("2300-01-31T00:00:00Z") - seconds(1), true},
        {"a record of 2300 seen 30 days later", "2300-01-01T00:00:00Z", at("2300-01-31T00:00:00Z"), false},
        {"a record 30 days before the last second", "9999-12-01T23:59:59Z", at("9999-12-31T23:59:59Z"), false},
        {"a record a second later, seen at the last second", "9999-12-02T00:00:00Z", at("9999-12-31T23:59:59Z"),
         true},
        {"the last second seen a second before it", "9999-12-31T23:59:59Z", at("9999-12-31T23:59:58Z"), true},
        {"the earliest record seen today", "0000-01-01T00:00:00Z", noon, false},
        {"the earliest record seen at once", "0000-01-01T00:00:00Z", at("0000-01-01T00:00:00Z"), true},
    };
    for (const auto& [what, time, now, kept] : cases) {
        SCOPED_TRACE(what);
        auto old = record(at(time.c_str()), "old.pdf", Outcome::sent(1));
        EXPECT_EQ(platform::iso8601(old.time), time);
        TemporaryFolder folder;

        const PrintLog viaDropOld{folder.path() / "drop.jsonl"};
        writeFile(viaDropOld.file, old.line());
        viaDropOld.dropOld(now);
        EXPECT_EQ(viaDropOld.records(), kept ? std::vector<PrintRecord>{old} : std::vector<PrintRecord>{});

        const PrintLog viaAdd{folder.path() / "add.jsonl"};
        writeFile(viaAdd.file, old.line());
        const auto added = record(now, "new.pdf", Outcome::sent(2));
        viaAdd.add(added);
        EXPECT_EQ(viaAdd.records(), kept ? (std::vector<PrintRecord>{old, added}) : std::vector<PrintRecord>{added});
    }
}

TEST(PrintLog, RewritesArePrivateWholeAndKeepTheOrder) {
    TemporaryFolder folder;
    const PrintLog log{folder.path() / "prints.jsonl"};
    const auto first = record(noon - days(2), "first.pdf", Outcome::sent(1));
    const auto second = record(noon - days(1), "second.pdf", Outcome::sent(2));
    const auto newest = record(noon, "newest.pdf", Outcome::sent(3));
    // A log left readable by others, with an old record between two others.
    writeFile(log.file, first.line() + record(noon - days(31), "old.pdf").line() + second.line());
    ::chmod(log.file.c_str(), 0644);
    const auto before = identity(log.file);

    log.add(newest);
    EXPECT_EQ(contents(log.file), first.line() + second.line() + newest.line());
    EXPECT_NE(identity(log.file), before) << "replaced, not truncated in place";
    EXPECT_EQ(permissions(log.file), 0600);
    // No temporary file is left beside the log.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"prints.jsonl", "prints.jsonl.lock"}));
}

TEST(PrintLog, AddRewritesALogWhoseLastLineLacksItsLineFeed) {
    TemporaryFolder folder;
    const PrintLog log{folder.path() / "prints.jsonl"};
    const auto earlier = record(noon - days(1), "earlier.pdf", Outcome::sent(1));
    const auto later = record(noon - seconds(5), "later.pdf", Outcome::sent(2));
    auto unfinished = later.line();
    unfinished.pop_back();
    writeFile(log.file, earlier.line() + unfinished);

    EXPECT_EQ(log.records(), (std::vector<PrintRecord>{earlier, later}));
    const auto added = record(noon, "added.pdf", Outcome::cancelled());
    log.add(added);
    EXPECT_EQ(contents(log.file), earlier.line() + later.line() + added.line());
}

TEST(PrintLog, LinesThatDoNotReadBackAreInvisibleKeptByMarkCancelledAndDroppedByAdd) {
    TemporaryFolder folder;
    const PrintLog log{folder.path() / "prints.jsonl"};
    const auto sent = record(noon - days(1), "sent.pdf", Outcome::sent(7));
    writeFile(log.file, "plain text\n" + sent.line() + "\n\n{\"result\":\"printed\"}\n");
    EXPECT_EQ(log.records(), std::vector<PrintRecord>{sent});

    log.markCancelled(7);
    auto cancelled = sent;
    cancelled.result = Outcome::cancelledAfterSending(7);
    // Empty lines go; every other line keeps its bytes.
    EXPECT_EQ(contents(log.file), "plain text\n" + cancelled.line() + "{\"result\":\"printed\"}\n");
    EXPECT_EQ(log.records(), std::vector<PrintRecord>{cancelled});

    const auto added = record(noon, "added.pdf", Outcome::sent(8));
    log.add(added);
    EXPECT_EQ(contents(log.file), cancelled.line() + added.line());
}

// The newest records are the end of `records()`: lines that do not read
// back are skipped, not counted.
TEST(PrintLog, NewestAreTheLastRecordsInFileOrder) {
    TemporaryFolder folder;
    const PrintLog log{folder.path() / "prints.jsonl"};
    EXPECT_EQ(log.newest(10), std::vector<PrintRecord>{});

    const auto first = record(noon - days(3), "first.pdf");
    const auto second = record(noon - days(2), "second.pdf");
    const auto third = record(noon - days(1), "third.pdf");
    writeFile(log.file, first.line() + second.line() + "plain text\n" + third.line() + "{\"result\":\"printed\"}\n");
    EXPECT_EQ(log.newest(2), (std::vector<PrintRecord>{second, third}));
    EXPECT_EQ(log.newest(10), log.records());
    EXPECT_EQ(log.newest(0), std::vector<PrintRecord>{});
}

// Read from the end, the newest records are still the end of `records()`,
// whatever the lines look like and wherever the reading's blocks fall.
TEST(PrintLog, NewestFromTheEndAreTheEndOfTheRecords) {
    const auto first = record(noon - days(3), "first.pdf");
    const auto failed = record(noon - days(2), "failed.pdf", Outcome::failed(std::string(150'000, 'x')));
    const auto third = record(noon - days(1), "third.pdf", Outcome::cancelled(), false);
    const std::string firstLine = first.line(), failedLine = failed.line(), thirdLine = third.line();
    const std::string withoutLineFeed = thirdLine.substr(0, thirdLine.size() - 1);
    const std::vector<std::string> logs{
        "",
        "\n\n",
        withoutLineFeed,
        firstLine + "\n\n" + thirdLine,
        firstLine + failedLine + withoutLineFeed,
        "\n" + failedLine + firstLine + "not json\n" + failedLine + thirdLine + "{\"result\":\"printed\"}",
        // A line that is cut in two: the reader sees neither half as a record.
        failedLine.substr(0, 70'000) + "\n" + failedLine.substr(70'000) + thirdLine,
        std::string(200'000, '\n') + firstLine,
    };
    TemporaryFolder folder;
    const PrintLog log{folder.path() / "prints.jsonl"};
    for (const auto& text : logs) {
        writeFile(log.file, text);
        const auto all = log.records();
        for (const std::size_t count : {1, 2, 3, 10}) {
            const std::vector<PrintRecord> expected(all.end() - std::min(count, all.size()), all.end());
            EXPECT_EQ(log.newest(count), expected) << count << " of " << text.size() << " bytes";
        }
    }
}

// A log grown large gives its newest records from the last bytes alone:
// what lies before the reading's limit is never read.
TEST(PrintLog, NewestReadsNoMoreThanTheLimitFromTheEnd) {
    TemporaryFolder folder;
    const PrintLog log{folder.path() / "prints.jsonl"};
    std::string text = record(noon - days(20), "before the limit.pdf").line();
    const std::string garbage = "{\"time\":\"not a print\"}\n";
    while (text.size() < 3 * PrintLog::newestReadLimit) text += garbage;
    std::vector<PrintRecord> prints;
    for (int index = 0; index < 12; ++index) {
        prints.push_back(record(noon - days(12 - index), "print " + std::to_string(index) + ".pdf"));
        text += prints.back().line();
    }
    writeFile(log.file, text);
    EXPECT_EQ(log.newest(10), std::vector<PrintRecord>(prints.end() - 10, prints.end()));

    // Garbage at the end up to the limit leaves nothing within it.
    text += std::string(PrintLog::newestReadLimit, 'g');
    writeFile(log.file, text);
    EXPECT_EQ(log.newest(10), std::vector<PrintRecord>{});
    EXPECT_EQ(log.records().size(), 13u);
}

// Records are appended in the order of their times, unless the clock was
// set back meanwhile. At the program's start the old ones are looked for
// from the oldest on, and the looking stops at the first record that stays;
// a record out of order behind it stays too, until the records before it
// have aged or the next print is added, which looks at every line.
TEST(PrintLog, DropOldLooksFromTheOldestUpToTheFirstThatStaysAndAddEverywhere) {
    const auto old = record(noon - days(31), "old.pdf");
    const auto exactlyThirtyDays = record(noon - days(30), "edge.pdf");
    const auto justWithin = record(noon - days(30) + seconds(1), "within.pdf");
    const auto outOfOrder = record(noon - days(40), "clock set back.pdf");
    const auto newest = record(noon, "newest.pdf");
    const std::string kept = justWithin.line() + outOfOrder.line() + "not a record\n" + newest.line();
    const std::string text = old.line() + "plain text\n" + exactlyThirtyDays.line() + kept;

    TemporaryFolder folder;
    const PrintLog viaDropOld{folder.path() / "drop.jsonl"};
    writeFile(viaDropOld.file, text);
    viaDropOld.dropOld(noon);
    EXPECT_EQ(contents(viaDropOld.file), kept);
    // A second later the first record has aged, and so have those behind it
    // up to the newest.
    viaDropOld.dropOld(noon + seconds(1));
    EXPECT_EQ(contents(viaDropOld.file), newest.line());

    const PrintLog viaAdd{folder.path() / "add.jsonl"};
    writeFile(viaAdd.file, text);
    const auto added = record(noon, "added.pdf");
    viaAdd.add(added);
    EXPECT_EQ(contents(viaAdd.file), justWithin.line() + newest.line() + added.line());
}

// A clock that was ahead once leaves a record of the future first: at the
// program's start the records behind it are all kept, whatever their times,
// and the next print drops the old ones and every line that does not read
// back, keeping the others in their order.
TEST(PrintLog, ARecordOfTheFutureFirstShieldsOldRecordsOnlyUntilTheNextPrint) {
    TemporaryFolder folder;
    const PrintLog log{folder.path() / "prints.jsonl"};
    const auto future = record(noon + days(400), "future.pdf");
    const auto recent = record(noon - days(1), "recent.pdf");
    const auto alsoRecent = record(noon - days(2), "also recent.pdf", Outcome::cancelled());
    std::string text = future.line() + record(noon - days(60), "old 0.pdf").line() + recent.line() + "plain text\n";
    for (int index = 1; index < 50; ++index) {
        text += record(noon - days(60) + seconds(index), "old " + std::to_string(index) + ".pdf").line();
    }
    text += "{\"result\":\"printed\"}\n" + alsoRecent.line() + record(noon - days(30), "exactly old.pdf").line();
    writeFile(log.file, text);
    const auto before = identity(log.file);
    log.dropOld(noon);
    EXPECT_EQ(contents(log.file), text);
    EXPECT_EQ(identity(log.file), before);

    const auto added = record(noon, "added.pdf");
    log.add(added);
    EXPECT_EQ(contents(log.file), future.line() + recent.line() + alsoRecent.line() + added.line());
}

// A reading from the end gives the log as it was when the reading began:
// neither a line that another process appends meanwhile nor a rewrite that
// replaces the file is mixed into it.
TEST(PrintLog, ReadingFromTheEndSeesTheLogAsItWasWhenItBegan) {
    TemporaryFolder folder;
    const PrintLog log{folder.path() / "prints.jsonl"};
    std::vector<std::string> lines;
    std::string text;
    // Far more than one block of the reading.
    for (int index = 0; index < 2000; ++index) {
        lines.push_back(record(noon - std::chrono::minutes(2000 - index), "print " + std::to_string(index) + ".pdf")
                            .line());
        text += lines.back();
        lines.back().pop_back();
    }
    writeFile(log.file, text);

    std::vector<std::string> seen;
    plumeo::linesFromEnd(log.file, std::numeric_limits<std::uintmax_t>::max(), [&](const plumeo::FileLine& line) {
        if (seen.empty()) {
            platform::appendInOneWrite(log.file, record(noon, "appended.pdf").line());
            platform::replaceFile(log.file, record(noon, "rewritten.pdf").line());
        }
        seen.emplace_back(*line.text);
        return true;
    });
    std::reverse(seen.begin(), seen.end());
    EXPECT_EQ(seen, lines);
}

// Looking only at the lines that hold a text gives exactly those lines of
// all, in the same order: at the start, middle or end of a line, across the
// blocks' edges, and in a last line without its line feed. Lines too long
// to be records are given by neither reading.
TEST(PrintLog, ReadingFromTheEndForATextGivesTheLinesThatHoldIt) {
    TemporaryFolder folder;
    const auto file = folder.path() / "lines.jsonl";
    std::string text;
    std::vector<std::string> lines;
    for (int index = 0; index < 3000; ++index) {
        std::string line(static_cast<size_t>(index * 37 % 300), 'x');
        if (index % 7 == 0) line.insert(0, "4711");
        if (index % 11 == 0) line.insert(line.size() / 2, "4711");
        if (index % 13 == 0) line.append("4711");
        if (index % 250 == 0) line.append(40'000, 'y').append("4711");
        if (index % 500 == 0) line.append(plumeo::longestLogLine, 'y').append("4711");
        if (index % 17 == 0) line.clear();
        text += line + "\n";
        lines.push_back(line);
    }
    text += "last 4711 without its line feed";
    lines.emplace_back("last 4711 without its line feed");
    writeFile(file, text);

    const auto read = [&](std::string_view containing) {
        std::vector<std::string> given;
        plumeo::linesFromEnd(
            file, std::numeric_limits<std::uintmax_t>::max(),
            [&](const plumeo::FileLine& line) {
                EXPECT_EQ(text.substr(line.start, line.end - line.start), *line.text);
                given.emplace_back(*line.text);
                return true;
            },
            containing);
        return given;
    };
    std::vector<std::string> all, holding;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (line->empty() || line->size() > plumeo::longestLogLine) continue;
        all.push_back(*line);
        if (line->find("4711") != std::string::npos) holding.push_back(*line);
    }
    ASSERT_GT(holding.size(), 500u);
    EXPECT_EQ(read({}), all);
    EXPECT_EQ(read("4711"), holding);
    EXPECT_EQ(read("0815"), std::vector<std::string>{});
}

namespace {

// A line of damage of that length, that holds the text of job 12's number
// as a member's value again and again.
std::string damage(std::size_t length) {
    std::string text;
    while (text.size() < length) text += "{\"jobId\":12,";
    text.resize(length);
    return text;
}

}  // namespace

// A line longer than any record reads back as none, whichever reader meets
// it; a cancellation keeps it byte for byte, and a print drops it.
TEST(PrintLog, ALineOfMebibytesIsNoRecordToAnyReader) {
    TemporaryFolder folder;
    const PrintLog log{folder.path() / "prints.jsonl"};
    const auto first = record(noon - days(2), "first.pdf", Outcome::sent(12));
    const auto second = record(noon - days(1), "second.pdf", Outcome::sent(13));
    const std::string longLine = damage(6 << 20);
    // The last line lacks its line feed.
    writeFile(log.file, first.line() + longLine + "\n" + second.line() + longLine);

    EXPECT_EQ(log.records(), (std::vector<PrintRecord>{first, second}));
    EXPECT_EQ(log.newest(10), std::vector<PrintRecord>{}) << "both are more than the limit back";
    EXPECT_EQ(log.newestOfJob(12), first);
    EXPECT_EQ(log.newestOfJob(13), second);
    EXPECT_EQ(log.newestOfJob(14), std::nullopt);

    log.markCancelled(12);
    auto cancelled = first;
    cancelled.result = Outcome::cancelledAfterSending(12);
    EXPECT_EQ(contents(log.file), cancelled.line() + longLine + "\n" + second.line() + longLine + "\n");

    // Nothing old: the start leaves the log as it is.
    log.dropOld(noon);
    EXPECT_EQ(contents(log.file).size(), cancelled.line().size() + second.line().size() + 2 * longLine.size() + 2);

    const auto added = record(noon, "added.pdf", Outcome::sent(14));
    log.add(added);
    EXPECT_EQ(contents(log.file), cancelled.line() + second.line() + added.line());
}

// At the start, a rewrite leaves out a line too long to be a record: the
// old records before it go, and so does the line itself.
TEST(PrintLog, DropOldRewritesWithoutLinesTooLongToBeRecords) {
    const auto old = record(noon - days(40), "old.pdf");
    const auto recent = record(noon - days(1), "recent.pdf");
    const std::string longLine = damage(plumeo::longestLogLine + 1);
    const std::string shortLine = damage(plumeo::longestLogLine - 1);
    struct Case {
        std::string what;
        std::string log;
        std::string after;
    };
    const std::vector<Case> cases{
        {"an old record before", old.line() + longLine + "\n" + recent.line(), recent.line()},
        {"a record that stays before, and no line feed at the end", recent.line() + longLine, recent.line()},
        {"a line just short enough after an old record", old.line() + recent.line() + shortLine + "\n",
         recent.line() + shortLine + "\n"},
    };
    for (const auto& [what, text, after] : cases) {
        SCOPED_TRACE(what);
        TemporaryFolder folder;
        const PrintLog log{folder.path() / "prints.jsonl"};
        writeFile(log.file, text);
        log.dropOld(noon);
        EXPECT_EQ(contents(log.file), after);
    }
}

namespace {

// How far the process's peak resident memory rose while the work ran, in
// bytes: measured in a child process whose peak is set back to what it
// holds before the work, so that nothing the tests did before counts.
long peakGrowthOf(const std::function<void()>& work) {
    testing_support::Pipe result;
    const pid_t child = ::fork();
    if (child == 0) {
        const auto field = [](const char* name) {
            std::ifstream status("/proc/self/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::strlen(name))) * 1024;  // in kB
            }
            return -1L;
        };
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak, set back to the present
        const long before = field("VmHWM:");
        long growth = -1;
        try {
            work();
            growth = field("VmHWM:") - before;
        } catch (const std::exception&) {
        }
        const std::string text = std::to_string(growth);
        const ssize_t written = ::write(result.writing, text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    result.closeWriting();
    std::string text;
    char buffer[64];
    for (ssize_t count; (count = ::read(result.reading, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return text.empty() ? -1 : std::stol(text);
}

}  // namespace

// A log that was stretched with a hole of gibibytes (never written, so it
// reads as NUL bytes and takes no room): every reader and every change steps
// over it without reading it, and a cancellation keeps it a hole.
TEST(PrintLog, AHoleOfGibibytesCostsNeitherMemoryNorRoom) {
    constexpr off_t hole = off_t{3} << 30;
    const auto old = record(noon - days(60), "old.pdf", Outcome::sent(11));
    const auto recent = record(noon - days(1), "recent.pdf", Outcome::sent(12));
    const auto last = record(noon - days(1) + seconds(1), "last.pdf", Outcome::sent(13));
    TemporaryFolder folder;
    const PrintLog log{folder.path() / "prints.jsonl"};
    // Whether the file system keeps holes: without, the test means nothing.
    const auto stretch = [&](const std::string& head, const std::string& tail) {
        writeFile(log.file, head);
        const int descriptor = ::open(log.file.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(descriptor, 0);
        EXPECT_EQ(::pwrite(descriptor, tail.data(), tail.size(), hole), static_cast<ssize_t>(tail.size()));
        ::close(descriptor);
        return statusOf(log.file).st_blocks * 512 < (1 << 20);
    };
    if (!stretch(old.line() + recent.line(), "\n" + last.line())) GTEST_SKIP() << "the file system keeps no holes";

    const auto readers = [&] {
        if (log.newestOfJob(11) != old || log.newestOfJob(12) != recent || log.newestOfJob(13) != last) {
            throw std::runtime_error("a job was not found");
        }
        if (log.records() != std::vector<PrintRecord>{old, recent, last}) throw std::runtime_error("records");
        if (log.newest(10) != std::vector<PrintRecord>{last}) throw std::runtime_error("newest");
    };
    readers();
    constexpr long few = 32L << 20;
    const long readersGrowth = peakGrowthOf(readers);
    EXPECT_GE(readersGrowth, 0);
    EXPECT_LT(readersGrowth, few);

    // Each change runs in the child that measures it; the parent looks at
    // the log it left.
    // A cancellation rewrites the log with the hole still a hole.
    const long cancelGrowth = peakGrowthOf([&] { log.markCancelled(12); });
    EXPECT_GE(cancelGrowth, 0);
    EXPECT_LT(cancelGrowth, few);
    auto cancelled = recent;
    cancelled.result = Outcome::cancelledAfterSending(12);
    EXPECT_EQ(log.records(), (std::vector<PrintRecord>{old, cancelled, last}));
    EXPECT_EQ(statusOf(log.file).st_size, hole + static_cast<off_t>(cancelled.line().size() - recent.line().size() +
                                                                    last.line().size() + 1));
    EXPECT_LT(statusOf(log.file).st_blocks * 512, 1 << 20);

    // The start drops the old record and the hole's line with it.
    const long dropGrowth = peakGrowthOf([&] { log.dropOld(noon); });
    EXPECT_GE(dropGrowth, 0);
    EXPECT_LT(dropGrowth, few);
    log.dropOld(noon);
    EXPECT_EQ(contents(log.file), cancelled.line() + last.line());

    // A hole at the end, without a line feed after it, goes at the next
    // print.
    ASSERT_TRUE(stretch(old.line() + recent.line() + std::string(1, '\0'), std::string(1, '\0')));
    const auto added = record(noon, "added.pdf", Outcome::sent(14));
    const long addGrowth = peakGrowthOf([&] { log.add(added); });
    EXPECT_GE(addGrowth, 0);
    EXPECT_LT(addGrowth, few);
    ASSERT_TRUE(stretch(old.line() + recent.line() + std::string(1, '\0'), std::string(1, '\0')));
    log.add(added);
    EXPECT_EQ(contents(log.file), recent.line() + added.line());
}

TEST(PrintLog, DropOldOnAMissingLogCreatesNothing) {
    TemporaryFolder folder;
    const PrintLog inFolder{folder.path() / "prints.jsonl"};
    inFolder.dropOld(noon);
    const PrintLog inMissingFolder{folder.path() / "missing/prints.jsonl"};
    inMissingFolder.dropOld(noon);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(PrintLog, DropOldWithNothingToDropLeavesTheFileUntouched) {
    TemporaryFolder folder;
    const PrintLog log{folder.path() / "prints.jsonl"};
    const std::string text = record(noon - days(29), "a.pdf").line() + record(noon, "b.pdf").line();
    writeFile(log.file, text);
    ::chmod(log.file.c_str(), 0644);
    const struct timespec longAgo[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, log.file.c_str(), longAgo, 0), 0);
    const auto before = statusOf(log.file);

    log.dropOld(noon);
    const auto after = statusOf(log.file);
    EXPECT_EQ(contents(log.file), text);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, 1'000'000);
    EXPECT_EQ(permissions(log.file), 0644) << "the mode of an untouched log stays as it was";
}

TEST(PrintLog, DropOldRewritesALogWithoutItsLastLineFeedEvenWithNothingToDrop) {
    TemporaryFolder folder;
    const PrintLog log{folder.path() / "prints.jsonl"};
    auto line = record(noon, "a.pdf").line();
    line.pop_back();
    writeFile(log.file, line);
    log.dropOld(noon);
    EXPECT_EQ(contents(log.file), line + "\n");
}

TEST(PrintLog, MarkCancelledChangesOnlyTheNewestSentLineOfThatJob) {
    TemporaryFolder folder;
    const PrintLog log{folder.path() / "prints.jsonl"};
    const auto earlier = record(noon - days(1), "earlier.pdf", Outcome::sent(12));
    const auto alreadyCancelled = record(noon - seconds(20), "again.pdf", Outcome::cancelledAfterSending(12));
    const auto later = record(noon - seconds(10), "later.pdf", Outcome::sent(12));
    const auto otherJob = record(noon, "other.pdf", Outcome::sent(13));
    // A line that reads back but was not written by this encoder keeps its
    // own spacing and member order.
    const std::string foreign =
        R"({ "time": "2025-06-18T12:00:00Z", "result": "sent", "jobId": 14, "file": "f.pdf", "printer": "P", "queue": "Q", "pages": 1, "copies": 1, "extra": "kept" })";
    const auto old = record(noon - days(90), "old.pdf", Outcome::failed("Long ago."));
    writeFile(log.file, old.line() + earlier.line() + later.line() + alreadyCancelled.line() + foreign + "\n" +
                            otherJob.line());

    log.markCancelled(12);
    auto cancelled = later;
    cancelled.result = Outcome::cancelledAfterSending(12);
    EXPECT_EQ(contents(log.file), old.line() + earlier.line() + cancelled.line() + alreadyCancelled.line() +
                                      foreign + "\n" + otherJob.line());

    // The next call finds the earlier one.
    log.markCancelled(12);
    cancelled = earlier;
    cancelled.result = Outcome::cancelledAfterSending(12);
    EXPECT_EQ(log.records()[1], cancelled);
}

// The job's number may stand in other records as text or as another
// member's value: only the record sent under that number is its job's.
TEST(PrintLog, MarkCancelledFindsTheJobAmongLinesThatHoldItsNumberOtherwise) {
    TemporaryFolder folder;
    const PrintLog log{folder.path() / "prints.jsonl"};
    const auto job = record(noon - days(2), "job.pdf", Outcome::sent(12));
    auto pagesAndCopies = record(noon - days(1), "twelve.pdf", Outcome::sent(99));
    pagesAndCopies.pages = 12;
    pagesAndCopies.copies = 12;
    const std::string others =
        pagesAndCopies.line() + record(noon - days(1), "\"jobId\":12,.pdf", Outcome::sent(112)).line() +
        record(noon - days(1), "12", Outcome::failed("job 12: \"jobId\":12}")).line() +
        record(noon - days(1), "a.pdf", Outcome::cancelledAfterSending(12)).line() +
        record(at("2025-06-12T12:12:12Z"), "b.pdf", Outcome::sent(1212)).line() + "{\"jobId\":12}\n";
    writeFile(log.file, job.line() + others);

    log.markCancelled(12);
    auto cancelled = job;
    cancelled.result = Outcome::cancelledAfterSending(12);
    EXPECT_EQ(contents(log.file), cancelled.line() + others);
}

TEST(PrintLog, MarkCancelledLeavesTheFileAloneWithoutAMatch) {
    struct Case {
        std::string what;
        PrintRecord line;
    };
    const std::vector<Case> cases{
        {"another job", record(noon, "a.pdf", Outcome::sent(13))},
        {"already cancelled after sending", record(noon, "a.pdf", Outcome::cancelledAfterSending(12))},
        {"failed", record(noon, "a.pdf", Outcome::failed("No."))},
        {"declined", record(noon, "a.pdf", Outcome::cancelled())},
    };
    for (const auto& [what, line] : cases) {
        SCOPED_TRACE(what);
        TemporaryFolder folder;
        const PrintLog log{folder.path() / "prints.jsonl"};
        // Without its last line feed, so that any rewrite would show.
        auto text = line.line();
        text.pop_back();
        writeFile(log.file, text);
        const auto before = identity(log.file);
        log.markCancelled(12);
        EXPECT_EQ(contents(log.file), text);
        EXPECT_EQ(identity(log.file), before);
    }
    TemporaryFolder folder;
    const PrintLog missing{folder.path() / "prints.jsonl"};
    missing.markCancelled(12);
    EXPECT_FALSE(std::filesystem::exists(missing.file));
}

TEST(PrintLog, ANotAskedRecordSurvivesItsCancellation) {
    TemporaryFolder folder;
    const ScopedUmask noMask(0);
    const PrintLog log{folder.path() / "prints.jsonl"};
    const auto sent = record(noon, "report.pdf", Outcome::sent(12), false);
    log.add(sent);
    EXPECT_EQ(log.records(), std::vector<PrintRecord>{sent});
    EXPECT_NE(contents(log.file).find(R"("notAsked":true)"), std::string::npos);

    log.markCancelled(12);
    const std::string text = contents(log.file);
    EXPECT_NE(text.find(R"("result":"cancelled")"), std::string::npos);
    EXPECT_NE(text.find(R"("jobId":12)"), std::string::npos);
    EXPECT_NE(text.find(R"("notAsked":true)"), std::string::npos);
    auto cancelled = sent;
    cancelled.result = Outcome::cancelledAfterSending(12);
    EXPECT_EQ(log.records(), std::vector<PrintRecord>{cancelled});
    EXPECT_EQ(permissions(log.file), 0600);
}

TEST(PrintLog, ChangesFailWithTheErrorOfTheStepThatFailed) {
    TemporaryFolder folder;
    writeFile(folder.path() / "file", "");
    auto errorOf = [](const std::function<void()>& change) {
        try {
            change();
        } catch (const std::system_error& error) {
            return error.code().value();
        }
        return 0;
    };
    const PrintLog underAFile{folder.path() / "file/prints.jsonl"};
    EXPECT_EQ(errorOf([&] { underAFile.add(record(noon, "a.pdf")); }), ENOTDIR);

    // The log is a folder: reading gives nothing, appending fails.
    const PrintLog aFolder{folder.path() / "folder.jsonl"};
    std::filesystem::create_directory(aFolder.file);
    EXPECT_EQ(errorOf([&] { aFolder.add(record(noon, "a.pdf")); }), EISDIR);
    EXPECT_TRUE(aFolder.records().empty());

    // The lock file cannot be opened for writing.
    const PrintLog lockIsAFolder{folder.path() / "locked.jsonl"};
    writeFile(lockIsAFolder.file, record(noon - days(40), "old.pdf").line());
    std::filesystem::create_directory(lockIsAFolder.lockFile());
    EXPECT_EQ(errorOf([&] { lockIsAFolder.add(record(noon, "a.pdf")); }), EISDIR);
    EXPECT_EQ(errorOf([&] { lockIsAFolder.dropOld(noon); }), EISDIR);
    EXPECT_EQ(errorOf([&] { lockIsAFolder.markCancelled(1); }), EISDIR);
    EXPECT_EQ(contents(lockIsAFolder.file), record(noon - days(40), "old.pdf").line());

    // A missing folder fails the lock of a cancellation.
    const PrintLog inMissingFolder{folder.path() / "missing/prints.jsonl"};
    EXPECT_EQ(errorOf([&] { inMissingFolder.markCancelled(1); }), ENOENT);
}

TEST(PrintLog, ChangesWaitForTheLockWhichIsClosedOnExec) {
    TemporaryFolder folder;
    const PrintLog log{folder.path() / "prints.jsonl"};
    const auto added = record(noon, "a.pdf", Outcome::sent(1));
    testing_support::LockHeldElsewhere other(log.lockFile());

    std::atomic<bool> done = false;
    std::thread adding([&] {
        log.add(added);
        done = true;
    });
    // While the change waits for the lock, its descriptor on the lock file
    // is open, and a child process started meanwhile would not inherit it.
    std::optional<int> descriptor;
    EXPECT_TRUE(waitFor([&] { return (descriptor = openDescriptor(log.lockFile())).has_value(); }));
    if (descriptor) {
        const int flags = ::fcntl(*descriptor, F_GETFD);
        EXPECT_NE(flags, -1);
        EXPECT_TRUE(flags & FD_CLOEXEC);
    }
    // Reading takes no lock.
    EXPECT_TRUE(log.records().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    EXPECT_FALSE(std::filesystem::exists(log.file));

    other.release();
    adding.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(log.records(), std::vector<PrintRecord>{added});
    EXPECT_EQ(openDescriptor(log.lockFile()), std::nullopt) << "the lock is closed after the change";
}

namespace {

// Runs the work in a child process, which exits 0 when it returns and 1
// when it throws.
pid_t startProcess(const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        int status = 0;
        try {
            work();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            status = 1;
        }
        ::_exit(status);
    }
    return child;
}

int exitStatus(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Blocks until the pipe's writing end is closed everywhere.
void waitForClose(int reading) {
    char byte;
    while (::read(reading, &byte, 1) > 0) {
    }
}

}  // namespace

TEST(PrintLog, ProcessesChangingTheLogAtOnceLoseNothing) {
    // Every add reads the whole log under the lock, so the work grows with
    // the square of the records: a few dozen records per writer keep the
    // eight writers' changes interleaved while the whole run takes seconds.
    constexpr int writers = 8;
    constexpr int recordsPerWriter = 40;
    constexpr int oldRecords = 10;
    TemporaryFolder folder;
    const PrintLog log{folder.path() / "shared/prints.jsonl"};
    auto jobOf = [](int writer, int index) { return writer * 1000 + index + 1; };
    auto fileOf = [](int writer, int index) { return "w" + std::to_string(writer) + "-" + std::to_string(index) + ".pdf"; };
    auto isCancelTarget = [](int index) { return index % 5 == 0; };

    // Every process waits for the start pipe to close, so they all begin
    // together.
    testing_support::Pipe start;
    testing_support::Pipe stopReading;
    std::vector<pid_t> changers;
    for (int writer = 0; writer < writers; ++writer) {
        changers.push_back(startProcess([&, writer] {
            start.closeWriting();
            waitForClose(start.reading);
            for (int index = 0; index < recordsPerWriter; ++index) {
                log.add(record(noon + seconds(index), fileOf(writer, index), Outcome::sent(jobOf(writer, index))));
            }
        }));
    }
    // Records already too old when added, out of order behind newer ones:
    // the next add drops them, and they never cost another writer's record.
    changers.push_back(startProcess([&] {
        start.closeWriting();
        waitForClose(start.reading);
        for (int index = 0; index < oldRecords; ++index) {
            log.add(record(noon - days(31), "old-" + std::to_string(index) + ".pdf", Outcome::cancelled()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }));
    changers.push_back(startProcess([&] {
        start.closeWriting();
        waitForClose(start.reading);
        // Spread over the run: a job not added yet is simply not found.
        for (int index = 0; index < recordsPerWriter; ++index) {
            if (!isCancelTarget(index)) continue;
            for (int writer = 0; writer < writers; ++writer) log.markCancelled(jobOf(writer, index));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }));
    changers.push_back(startProcess([&] {
        start.closeWriting();
        waitForClose(start.reading);
        for (int round = 0; round < 20; ++round) {
            log.dropOld(noon);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }));
    // The reader checks that every whole line it sees reads back, until
    // told to stop; it exits 1 on the first that does not. A last line
    // without its line break is an append still being copied in (the
    // kernel may show a write that crosses a page boundary a page at a
    // time); readers of the log skip it as not written yet.
    const pid_t reader = startProcess([&] {
        start.closeWriting();
        stopReading.closeWriting();
        waitForClose(start.reading);
        long reads = 0;
        for (;;) {
            struct pollfd stop {stopReading.reading, POLLIN, 0};
            const bool stopping = ::poll(&stop, 1, 0) > 0;
            const auto text = platform::readWholeFile(log.file);
            ++reads;
            if (text && !text->empty()) {
                size_t begin = 0;
                for (;;) {
                    const size_t end = text->find('\n', begin);
                    if (end == std::string::npos) break;
                    const auto line = std::string_view(*text).substr(begin, end - begin);
                    if (!PrintRecord::read(line)) throw std::runtime_error("a line does not read back: " + std::string(line));
                    begin = end + 1;
                }
            }
            if (stopping) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (reads < 2) throw std::runtime_error("the reader did not run alongside the changes");
    });

    // The log starts with old records, so the first add rewrites it.
    platform::createFolders(log.file.parent_path());
    std::string seeded;
    for (int index = 0; index < 20; ++index) seeded += record(noon - days(40), "seeded.pdf").line();
    writeFile(log.file, seeded);

    start.closeWriting();
    for (const pid_t changer : changers) EXPECT_EQ(exitStatus(changer), 0);
    stopReading.closeWriting();
    EXPECT_EQ(exitStatus(reader), 0);

    // Drops old records left at the front of the log, if any.
    log.dropOld(noon);
    const std::string text = contents(log.file);
    size_t lines = 0;
    for (size_t begin = 0; begin < text.size(); ++lines) {
        const size_t end = text.find('\n', begin);
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(PrintRecord::read(std::string_view(text).substr(begin, end - begin)));
        begin = end + 1;
    }
    auto records = log.records();
    EXPECT_EQ(lines, records.size());
    std::erase_if(records, [](const PrintRecord& found) { return found.file.starts_with("old-"); });
    EXPECT_EQ(records.size(), static_cast<size_t>(writers * recordsPerWriter));
    std::map<std::string, int> seen;
    for (const auto& found : records) {
        ++seen[found.file];
        EXPECT_GT(found.time, noon - days(30)) << found.file;
    }
    for (int writer = 0; writer < writers; ++writer) {
        for (int index = 0; index < recordsPerWriter; ++index) EXPECT_EQ(seen[fileOf(writer, index)], 1);
    }
    for (const auto& found : records) {
        const auto job = found.jobId();
        ASSERT_TRUE(job) << found.file;
        const int index = static_cast<int>(*job % 1000) - 1;
        EXPECT_EQ(found.file, fileOf(static_cast<int>(*job / 1000), index));
        if (found.result.kind == Outcome::Kind::cancelledAfterSending) {
            EXPECT_TRUE(isCancelTarget(index)) << found.file;
        }
    }
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(log.file.parent_path())) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"prints.jsonl", "prints.jsonl.lock"}));
}
