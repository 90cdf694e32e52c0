/*
 * Checks a journal that keeps job records as JSON in one file: what it loads, what it drops and
 * when it writes. Most tests plant a file, open a journal on it, save a record and look at what
 * lies in the folder. Opening takes a lock next to the file and moves a file that does not decode
 * aside; one that decodes only in part stays until the first save. Records live in memory as well,
 * so a failed write does not lose them while the journal is open. Two journals must not be open on
 * one file, so tests close the first in a block before opening another.
 */
#include "RelayoCore/Jobs/JobJournal.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/SystemLog.hpp"
#include "Support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using relayo::InstanceLock;
using relayo::JobJournal;
using relayo::JobRecord;
using relayo::JobResult;
using relayo::PaperChoice;
using nlohmann::json;
using testing_support::at;
using testing_support::namesIn;
using testing_support::TemporaryFolder;
using testing_support::writeFile;

namespace fs = std::filesystem;

namespace {

// 100.7 s after 1970: the aside name keeps the whole seconds.
const platform::Date early{std::chrono::milliseconds(100'700)};
// A whole second, so fractions occur only where a test adds them.
const platform::Date now = at("2025-06-18T09:30:00Z");

// Pads the number to 36 digits after the prefix: 1 becomes 35 zeros and a 1. Records whose id has
// another form are dropped on loading.
std::string idNumber(int number) {
    const std::string digits = std::to_string(number);
    return "vuk_" + std::string(36 - digits.size(), '0') + digits;
}

// Equal arguments give equal records, so a test can build the expected record anew instead of
// keeping the saved one.
JobRecord recordAt(int number, platform::Date receivedAt, JobRecord::Phase phase = JobRecord::Claimed{},
                   std::optional<platform::Date> settledAt = std::nullopt) {
    return JobRecord(idNumber(number), "Zebra", "Shipping desk", PaperChoice::templateSize(), receivedAt,
                     std::move(phase), settledAt);
}

// Builds the file's text without a journal, so a test can plant what a save would not write, such
// as two records with one id or another version.
std::string journalText(const std::vector<json>& records, int version = 1) {
    return json{{"version", version}, {"records", records}}.dump();
}

// An unreadable file gives this text, so a comparison fails with a visible value instead of an
// exception.
std::string contentsOf(const fs::path& file) { return platform::readWholeFile(file).value_or("(unreadable)"); }

// The system log's lines for as long as it lives.
struct LogLines {
    std::vector<std::string> lines;
    // The sink writes into lines through this, so lines is declared first and destroyed last, and
    // the struct must stay where it was made.
    platform::SystemLogSink sink{[this](const std::string& line) { lines.push_back(line); }};
};

class JobJournalTest : public testing::Test {
protected:
    TemporaryFolder folder;
    const fs::path file = folder.path() / "state" / "jobs.json";
    // The number comes from the date given when the journal is opened, so this name fits only
    // journals opened with early.
    const fs::path aside = folder.path() / "state" / "jobs.json.unreadable-100";

    void plant(const std::string& contents) {
        fs::create_directories(file.parent_path());
        writeFile(file, contents);
    }
};

}  // namespace

TEST_F(JobJournalTest, NoFileIsAnEmptyJournalAndLoadingWritesNoJournal) {
    const JobJournal journal(file, early);
    EXPECT_TRUE(journal.records().empty());
    // Opening makes the folder and the lock file; jobs.json waits for the first save.
    EXPECT_EQ(namesIn(file.parent_path()), std::vector<std::string>{"jobs.json.lock"});
}

TEST_F(JobJournalTest, SavesAndLoadsRecordsInWholeSecondsOldestFirstInAPrivateFile) {
    const auto second = std::chrono::seconds(1);
    const auto fraction = std::chrono::microseconds(250'000);
    {
        JobJournal journal(file, now);
        // Dates lose their fraction when written: two seconds before now plus 0.25 s loads as two
        // seconds before now. The same goes for the dates in the phase and for the settling date.
        journal.save(recordAt(1, now - 2 * second + fraction, JobRecord::Submitted{12, now + fraction}));
        journal.save(recordAt(2, now - 3 * second));
        journal.save(recordAt(3, now - second, JobRecord::Reported{JobResult::failed("Jam")}, now + fraction));
        // Saving id 2 again replaces its record. The dates received are now 4, 2 and 1 seconds
        // before now, which gives the order 2, 1, 3.
        journal.save(recordAt(2, now - 4 * second, JobRecord::Dropped{}, now));
    }
    EXPECT_EQ(testing_support::permissions(file.parent_path()), 0700u);
    EXPECT_EQ(testing_support::permissions(file), 0600u);
    const json written = json::parse(contentsOf(file));
    EXPECT_EQ(written["version"], 1);
    std::vector<std::string> order;
    for (const json& record : written["records"]) order.push_back(record["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{idNumber(2), idNumber(1), idNumber(3)}));

    // The block above has closed the first journal; with its lock still held, this opening would
    // throw.
    const JobJournal loaded(file, now);
    EXPECT_EQ(loaded.records().size(), 3u);
    EXPECT_EQ(loaded.records().at(idNumber(1)), recordAt(1, now - 2 * second, JobRecord::Submitted{12, now}));
    EXPECT_EQ(loaded.records().at(idNumber(2)), recordAt(2, now - 4 * second, JobRecord::Dropped{}, now));
    EXPECT_EQ(loaded.records().at(idNumber(3)),
              recordAt(3, now - second, JobRecord::Reported{JobResult::failed("Jam")}, now));
    EXPECT_EQ(namesIn(file.parent_path()), (std::vector<std::string>{"jobs.json", "jobs.json.lock"}));
}

TEST_F(JobJournalTest, AJournalThatDoesNotDecodeIsMovedAsideAndANewOneBegins) {
    // In turn: no JSON at all, no version, a version that is not whole, records that are not an
    // array, and a top level that is not an object.
    for (const std::string& contents : {std::string("not JSON"), std::string(R"({"records": []})"),
                                        std::string(R"({"version": 1.5, "records": []})"),
                                        std::string(R"({"version": 1, "records": {}})"), std::string("[]")}) {
        plant(contents);
        {
            JobJournal journal(file, early);
            EXPECT_TRUE(journal.records().empty()) << contents;
            // Already moved when the journal opens, before anything is saved.
            EXPECT_EQ(contentsOf(aside), contents);
            EXPECT_FALSE(fs::exists(file)) << contents;
            journal.save(recordAt(1, now));
        }
        EXPECT_EQ(contentsOf(aside), contents);
        EXPECT_EQ(json::parse(contentsOf(file))["records"].size(), 1u);
        // Each round opens with the same date and so uses the same aside name, which has to be
        // free again.
        fs::remove(aside);
    }
}

TEST_F(JobJournalTest, AJournalThatIsThereButCannotBeReadIsMovedAsideNotOverwritten) {
    // A folder or a FIFO in the journal's place reads with an error other
    // than a missing file: the journal in it must not be replaced.
    fs::create_directories(file / "inside");
    {
        JobJournal journal(file, early);
        EXPECT_TRUE(journal.records().empty());
        journal.save(recordAt(1, now));
    }
    // The folder was moved as it stood, with its contents.
    EXPECT_TRUE(fs::is_directory(aside / "inside"));
    EXPECT_EQ(json::parse(contentsOf(file))["records"].size(), 1u);

    fs::remove_all(aside);
    fs::remove(file);
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test here.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    {
        JobJournal journal(file, early);
        journal.save(recordAt(1, now));
    }
    EXPECT_TRUE(fs::is_fifo(aside));
    EXPECT_TRUE(fs::is_regular_file(file));
}

// No real journal comes near 64 MiB: a larger file is damage, moved aside
// like any unreadable journal, and never read into memory.
TEST_F(JobJournalTest, AJournalLargerThanAnyRealOneIsMovedAsideUnread) {
    // 64 shifted left by 20 is 67,108,864 bytes.
    constexpr std::uintmax_t limit = std::uintmax_t{64} << 20;
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // Blanks before the text are valid JSON, so in the padded case only the size can be the reason
    // for the move.
    const std::vector<Case> cases{
        // Records that would read, but behind more blanks than the limit.
        {"padded past the limit",
         [&] { plant(std::string(limit, ' ') + journalText({recordAt(1, now).journalJSON()})); }},
        // A terabyte that takes no room on the disk.
        {"sparse",
         [&] {
             plant("");
             std::filesystem::resize_file(file, std::uintmax_t{1} << 40);
         }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        make();
        // Taken before opening, since the file is moved then. The aside file is compared by size,
        // which spares the test from reading a terabyte.
        const std::uintmax_t size = fs::file_size(file);
        {
            JobJournal journal(file, early);
            EXPECT_TRUE(journal.records().empty());
            EXPECT_FALSE(fs::exists(file));
            journal.save(recordAt(2, now));
        }
        EXPECT_EQ(fs::file_size(aside), size);
        EXPECT_EQ(json::parse(contentsOf(file))["records"].size(), 1u);
        fs::remove(aside);
    }
}

TEST_F(JobJournalTest, AnUndecodableJournalThatCannotBeMovedAsideIsNeverReplaced) {
    plant("not JSON");
    // A folder with something in it takes the aside name: the move fails.
    fs::create_directories(aside / "blocking");
    // Listens before the journal opens, so the two lines counted below show that each save logs
    // once and that opening logs nothing.
    LogLines log;
    JobJournal journal(file, early);
    journal.save(recordAt(1, now));
    journal.save(recordAt(2, now));
    EXPECT_EQ(contentsOf(file), "not JSON");
    // Both records stay in memory although neither reached the file.
    EXPECT_EQ(journal.records().size(), 2u);
    ASSERT_EQ(log.lines.size(), 2u);
    for (const std::string& line : log.lines) {
        EXPECT_TRUE(line.starts_with("Pelmora Relayo could not save its job journal: ")) << line;
    }
    // The reason is the system's text for renaming a file onto a folder.
    EXPECT_EQ(log.lines[0], "Pelmora Relayo could not save its job journal: "
                            "the unreadable journal could not be moved aside: Is a directory");

    // Once the name is free the file goes aside and the records are saved.
    fs::remove_all(aside);
    // Every save tries the move again. This one succeeds and writes all three records, including
    // the two whose saves failed.
    journal.save(recordAt(3, now));
    EXPECT_EQ(contentsOf(aside), "not JSON");
    EXPECT_EQ(json::parse(contentsOf(file))["records"].size(), 3u);
    EXPECT_EQ(log.lines.size(), 2u);
}

TEST_F(JobJournalTest, RecordsThatDoNotReadAreDroppedButTheLoadedFileIsKeptAsideBeforeTheFirstRewrite) {
    // Each of the three records breaks a different rule: a phase with two cases, a paper with
    // none, and an id of another form. Only record 4 is sound.
    json claimedAndDropped = recordAt(1, now).journalJSON();
    claimedAndDropped["phase"] = json::parse(R"({"claimed": {}, "dropped": {}})");
    json paperWithoutCase = recordAt(2, now).journalJSON();
    paperWithoutCase["paper"] = json::object();
    json idOfAnotherForm = recordAt(3, now).journalJSON();
    idOfAnotherForm["id"] = "../../../x";
    const std::string contents =
        journalText({claimedAndDropped, paperWithoutCase, idOfAnotherForm, recordAt(4, now).journalJSON()});
    plant(contents);

    JobJournal journal(file, early);
    EXPECT_EQ(journal.records().size(), 1u);
    EXPECT_TRUE(journal.records().contains(idNumber(4)));
    // Loading itself writes nothing.
    EXPECT_EQ(namesIn(file.parent_path()), (std::vector<std::string>{"jobs.json", "jobs.json.lock"}));
    EXPECT_EQ(contentsOf(file), contents);

    // The first save would lose the three dropped records, so the old text is kept aside first.
    // The new file then holds records 4 and 5.
    journal.save(recordAt(5, now));
    EXPECT_EQ(contentsOf(aside), contents);
    EXPECT_EQ(testing_support::permissions(aside), 0600u);
    EXPECT_EQ(json::parse(contentsOf(file))["records"].size(), 2u);
}

TEST_F(JobJournalTest, AnotherVersionLoadsItsRecordsIsKeptAsideAndIsRewrittenAsVersionOne) {
    // Without records nothing can fail to read, so the version alone is the reason to keep the old
    // file.
    const std::string contents = journalText({}, 7);
    plant(contents);
    JobJournal journal(file, early);
    EXPECT_TRUE(journal.records().empty());
    journal.save(recordAt(1, now));
    EXPECT_EQ(contentsOf(aside), contents);
    EXPECT_EQ(json::parse(contentsOf(file))["version"], 1);
}

TEST_F(JobJournalTest, AJournalThatReadsWholeIsNotCopied) {
    plant(journalText({recordAt(1, now).journalJSON()}));
    JobJournal journal(file, early);
    journal.save(recordAt(2, now));
    // Nothing was dropped on loading, so the rewrite loses nothing and no aside file appears.
    EXPECT_EQ(namesIn(file.parent_path()), (std::vector<std::string>{"jobs.json", "jobs.json.lock"}));
}

TEST_F(JobJournalTest, TheLaterOfTwoRecordsWithOneIdWins) {
    // The two differ only in their phase, so their place in the file decides.
    plant(journalText({recordAt(1, now, JobRecord::Claiming{}).journalJSON(),
                       recordAt(1, now, JobRecord::Claimed{}).journalJSON()}));
    const JobJournal journal(file, now);
    EXPECT_EQ(journal.records().at(idNumber(1)).phase, JobRecord::Phase(JobRecord::Claimed{}));
}

TEST_F(JobJournalTest, ForgetsSettledRecordsThirtyDaysAfterTheySettled) {
    const auto second = std::chrono::seconds(1);
    const auto day = std::chrono::days(1);
    const JobRecord::Phase reported = JobRecord::Reported{JobResult::done()};
    struct Case {
        JobRecord record;
        bool kept;
    };
    // Thirty days are 30 * 86,400 = 2,592,000 seconds: a record settled exactly that long ago
    // goes, one second less and it stays. Records 3 and 4 have no settling date, so the date
    // received counts. Submitted and Finished are not settled and stay at any age, and a date in
    // the future does not count as old.
    const std::vector<Case> cases{
        {recordAt(1, now - 40 * day, reported, now - 2'592'000 * second), false},
        {recordAt(2, now - 40 * day, reported, now - 2'591'999 * second), true},
        {recordAt(3, now - 31 * day, JobRecord::Dropped{}), false},
        {recordAt(4, now - 29 * day, JobRecord::Dropped{}), true},
        {recordAt(5, now - 90 * day, JobRecord::Submitted{3, now - 90 * day}), true},
        {recordAt(6, now - 90 * day, JobRecord::Finished{JobResult::done(), 3}), true},
        {recordAt(7, now + 90 * day, JobRecord::Dropped{}), true},
    };
    std::vector<json> records;
    for (const auto& entry : cases) records.push_back(entry.record.journalJSON());
    // Planted rather than saved, because the age is checked on loading, against the date given to
    // the journal.
    plant(journalText(records));
    const JobJournal journal(file, now);
    for (const auto& entry : cases) EXPECT_EQ(journal.records().contains(entry.record.id), entry.kept) << entry.record.id;
}

TEST_F(JobJournalTest, ASaveThatFailsIsLoggedAndTheRecordStaysForTheNextSave) {
    JobJournal journal(file, now);
    // Takes away the folder under an open journal. The regular file put in its place makes the
    // next write fail with "Not a directory".
    fs::remove_all(file.parent_path());
    writeFile(file.parent_path(), "a file where the folder was");
    LogLines log;
    journal.save(recordAt(1, now));
    EXPECT_EQ(log.lines, std::vector<std::string>{"Pelmora Relayo could not save its job journal: Not a directory"});
    EXPECT_TRUE(journal.records().contains(idNumber(1)));

    // The folder missing is made again.
    fs::remove(file.parent_path());
    // One save writes the whole journal, so record 1 reaches the file together with record 2.
    journal.save(recordAt(2, now));
    EXPECT_EQ(json::parse(contentsOf(file))["records"].size(), 2u);
    EXPECT_EQ(testing_support::permissions(file.parent_path()), 0700u);
}

TEST_F(JobJournalTest, OnlyOneJournalUsesAFile) {
    {
        const JobJournal first(file, now);
        try {
            const JobJournal second(file, now);
            ADD_FAILURE() << "a second journal opened the file";
        } catch (const InstanceLock::Failure& failure) {
            EXPECT_EQ(failure.kind, InstanceLock::Failure::Kind::heldByAnotherCopy);
        }
    }
    {
        // The lock file's name is the journal's with .lock added. A holder elsewhere makes opening
        // throw, just as one in this process does.
        testing_support::LockHeldElsewhere otherCopy(file.string() + ".lock");
        EXPECT_THROW((JobJournal{file, now}), InstanceLock::Failure);
    }
    // With both holders gone the file opens again, so the refused attempts left no lock behind.
    EXPECT_NO_THROW((JobJournal{file, now}));
}

TEST_F(JobJournalTest, AJournalWhoseLockFileCannotBeMadeStillKeepsItsRecords) {
    {
        // Nothing can be written: the records stay in memory, and each save
        // says why it could not write.
        writeFile(file.parent_path(), "a file where the folder should be");
        LogLines log;
        JobJournal journal(file, now);
        EXPECT_TRUE(journal.records().empty());
        journal.save(recordAt(1, now));
        EXPECT_TRUE(journal.records().contains(idNumber(1)));
        // The single line comes from the save; opening without a lock adds none here.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_TRUE(log.lines[0].starts_with("Pelmora Relayo could not save its job journal: ")) << log.lines[0];
        EXPECT_TRUE(log.lines[0].ends_with("Not a directory")) << log.lines[0];
        fs::remove(file.parent_path());
    }
    {
        // Only the lock is lost: the journal is written as always.
        fs::create_directories(file.string() + ".lock");
        // A folder takes the lock file's name, so no lock can be made. Unlike a lock held by
        // another copy, this does not stop the journal from opening.
        JobJournal journal(file, now);
        journal.save(recordAt(2, now));
        EXPECT_EQ(json::parse(contentsOf(file))["records"].size(), 1u);
    }
}

TEST_F(JobJournalTest, TheObserverSeesEachSavedRecordAlsoWhenTheFileCannotBeWritten) {
    JobJournal journal(file, now);
    std::vector<JobRecord> seen;
    // The observer refers to journal and seen, so both must last until the final save.
    journal.observeSaves([&](const JobRecord& record) {
        // Stored before the observer is told.
        EXPECT_EQ(journal.records().at(record.id), record);
        seen.push_back(record);
    });
    journal.save(recordAt(1, now));
    fs::remove_all(file.parent_path());
    writeFile(file.parent_path(), "a file where the folder was");
    const LogLines log;
    journal.save(recordAt(1, now, JobRecord::Reported{JobResult::done()}, now));
    // The second save could not reach the file, yet the observer was told of it, in the order of
    // the saves.
    EXPECT_EQ(seen, (std::vector{recordAt(1, now), recordAt(1, now, JobRecord::Reported{JobResult::done()}, now)}));
}
