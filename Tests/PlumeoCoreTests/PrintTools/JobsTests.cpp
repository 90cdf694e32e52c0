// get_job and cancel_job over a fake print system and the real print log.

#include "PlumeoCore/PrintTools/Jobs.hpp"

#include "Platform/FileSystem.hpp"
#include "PlumeoCore/Conversation/Tool.hpp"
#include "Support/FakePlumeoSystem.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

using plumeo::JobDesk;
using plumeo::JobRefusal;
using plumeo::JobStatus;
using plumeo::JSONValue;
using plumeo::PrintRecord;
using plumeo::SpooledJob;
using plumeo::Tool;
using plumeo::ToolReply;
using Outcome = plumeo::PrintRecord::Outcome;
using Phase = relayo::QueuedJob::Phase;
using State = plumeo::JobStatus::State;
using testing_support::TemporaryFolder;

using testing_support::at;
using testing_support::permissions;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Most log records carry this time, and spool() derives a job's creation from it, so a record and
// a spooled job made with the defaults match. It is also the time statusOf12() expects back.
const platform::Date sentAt = at("2025-06-18T09:30:00Z");

// Tests set this as the queue's problem and expect it back as the status note, compared as a whole
// string, the typographic apostrophe included.
const std::string pausedProblem = "The printer is paused in the system’s printer settings.";
// Expected with State::unknown when the newest record says sent but the print system holds no
// matching job.
const std::string goneNote = "The print system no longer keeps this job, so how it ended is not known.";
const std::string doneNote = "The print system reports the job done. That does not tell whether the paper came out right.";
const std::string noReason = "The print system stopped the job and gave no reason.";
const std::string silentReply = "The print system did not answer. Try again in a moment.";

// The id comes in as text, so that zero, negative numbers and numbers beyond 32 bits can be
// expected exactly as they were asked. Both tools answer with this same sentence.
std::string notOnRecord(const std::string& id) {
    return "Pelmora Plumeo has no job " + id +
           " on record. It tells about and cancels only the jobs it sent itself in the last 30 days, never a job "
           "from another app.";
}

// Takes any JSON value and not just an integer, so that the mismatch cases can put a string, a
// fraction or null in the id's place.
JSONValue jobArguments(JSONValue jobId) { return JSONValue::object({{"jobId", std::move(jobId)}}); }

// The status of job 12 as the record written by logSent() gives it.
JobStatus statusOf12(State state, std::optional<std::string> reason = std::nullopt,
                     std::optional<std::string> note = std::nullopt) {
    // The members are given by position, with pages (3) before copies (2), the same order
    // logRecord() uses. Swapping the two numbers in one place alone would make every full status
    // comparison fail.
    return JobStatus{12, state, std::move(reason), std::move(note), "report.pdf", "Office Laser", "Office_Laser",
                     3,  2,     sentAt};
}

// Sets up one desk over a fake print system and a log in a temporary folder. Tests write records
// with logSent(), put CUPS's side in place with spool(), then ask either the desk for typed
// results or the tools for finished replies.
class JobTools : public testing::Test {
protected:
    // Members are built in the order they are declared: the log needs the folder's path, and the
    // desk needs both the system and the log. They are destroyed in reverse, so the folder goes
    // last.
    TemporaryFolder folder;
    // Shared with the desk, so a test can still change jobs, problems or silence after the desk is
    // built, and can count what was asked of it.
    std::shared_ptr<testing_support::FakePlumeoSystem> system = std::make_shared<testing_support::FakePlumeoSystem>();
    plumeo::PrintLog log{folder.path() / "prints.jsonl"};
    JobDesk desk{system, log};

    // Each call adds a line after the earlier ones, so the order of calls decides which record of
    // a job is the newest. Printer, queue, pages and copies stay fixed to agree with statusOf12().
    void logRecord(Outcome result, std::string file = "report.pdf", platform::Date time = sentAt) {
        log.add(PrintRecord{time, std::move(file), "Office Laser", "Office_Laser", 3, 2, std::move(result), true});
    }
    // The id is a long long, wider than a CUPS job id, so that tests can log numbers such as
    // 4294967308 without losing their high bits.
    void logSent(long long jobId, std::string file = "report.pdf", platform::Date time = sentAt) {
        logRecord(Outcome::sent(jobId), std::move(file), time);
    }

    // A job CUPS lists for the record written by logSent(), created a
    // moment before the log's time.
    void spool(relayo::JobID id, Phase phase, std::optional<std::string> message = std::nullopt,
               std::string title = "report.pdf", platform::Date created = sentAt - seconds(1)) {
        // A second call with the same id replaces the job, which is how tests move job 12 from one
        // phase to another or turn it into a different print.
        system->jobs[id] = SpooledJob{relayo::QueuedJob{phase, std::move(message)}, std::move(title), created};
    }

    // Goes through the tool and so covers the argument check and the reply's wording, which
    // desk.status() and desk.cancel() leave out.
    ToolReply getJob(JSONValue jobId) { return Tool::getJob(desk).call(jobArguments(std::move(jobId)), {}); }
    ToolReply cancelJob(JSONValue jobId) { return Tool::cancelJob(desk).call(jobArguments(std::move(jobId)), {}); }

    // Unpacks an answer that should be a status. ADD_FAILURE marks the test failed without leaving
    // it and, unlike FAIL or ASSERT, may stand in a function that returns a value. The empty
    // status returned after it just lets the test run on.
    static JobStatus statusIn(const plumeo::JobResult& result) {
        if (const auto* status = std::get_if<JobStatus>(&result)) return *status;
        ADD_FAILURE() << "refused: " << std::get<JobRefusal>(result).reply();
        return {};
    }
    // The counterpart for answers that should be refusals. The refusal built at the end is a
    // filler: by then the test has already been marked failed.
    static JobRefusal refusalIn(const plumeo::JobResult& result) {
        if (const auto* refused = std::get_if<JobRefusal>(&result)) return *refused;
        ADD_FAILURE() << "answered with state " << JobStatus::name(std::get<JobStatus>(result).state);
        return JobRefusal{JobRefusal::Kind::printSystemSilent, 0, std::nullopt};
    }
};

}  // namespace

// Finding the job on record.

TEST_F(JobTools, TheNewestRecordOfAReusedIdDecides) {
    // Both records carry id 12, the older one first. The spooled job has the default title and
    // creation time, so it fits the second record and the status is printing.
    logSent(12, "old.pdf", sentAt - std::chrono::days(3));
    logSent(12);
    spool(12, Phase::printing);
    EXPECT_EQ(statusIn(desk.status(12)), statusOf12(State::printing));

    // CUPS's job 12 is the old print's: it is not the newest record's job.
    spool(12, Phase::printing, std::nullopt, "old.pdf", sentAt - std::chrono::days(3));
    // The older record would fit this job in title and time, yet it is not tried: the newest
    // record finds no match, so the state is unknown.
    EXPECT_EQ(statusIn(desk.status(12)), statusOf12(State::unknown, std::nullopt, goneNote));
}

// With no job spooled, the record alone settles the state. The older record would give cancelled
// and the newer gives unknown, so the answer shows which one was read.
TEST_F(JobTools, TheNewestRecordDecidesEvenWhenAnOlderOneWasCancelled) {
    logRecord(Outcome::cancelledAfterSending(12), "report.pdf", sentAt - std::chrono::days(3));
    logSent(12);
    EXPECT_EQ(statusIn(desk.status(12)).state, State::unknown);
}

// Of these three records, one was sent under id 13 and the other two name no job at all. Job 12 is
// printing in CUPS, but without a record of its own it is refused for both status and cancel.
TEST_F(JobTools, RecordsOfOtherJobsAndOtherOutcomesDoNotCount) {
    logSent(13);
    logRecord(Outcome::cancelled());
    logRecord(Outcome::failed("No paper."));
    spool(12, Phase::printing);
    EXPECT_EQ(refusalIn(desk.status(12)), (JobRefusal{JobRefusal::Kind::notOnRecord, 12, std::nullopt}));
    EXPECT_EQ(refusalIn(desk.cancel(12)), (JobRefusal{JobRefusal::Kind::notOnRecord, 12, std::nullopt}));
    // The refusal comes from the log, before a cancel request could go out to a job that belongs
    // to someone else.
    EXPECT_TRUE(system->cancelRequests.empty());
}

// The job's number may stand in newer records as text or as another
// member's value: only the record sent under that number is its job's.
TEST_F(JobTools, TheJobIsFoundAmongNewerLinesThatHoldItsNumberOtherwise) {
    // The wanted record goes in first, so each decoy after it is newer and is met earlier by a
    // search that starts from the end of the log.
    logSent(12);
    // Here 12 is the page count, the copy count and part of the file name, while the job's own id
    // is 99.
    log.add(PrintRecord{sentAt, "12.pdf", "Office Laser", "Office_Laser", 12, 12, Outcome::sent(99), true});
    // The failure reason and the file name hold text that looks like the id member itself. Inside
    // a JSON string its quotes are escaped, so it must not be taken for a member.
    logRecord(Outcome::failed("job 12: \"jobId\":12}"), "\"jobId\":12,.pdf");
    // An id that ends in the wanted digits: a search for 12 that did not check where the number
    // begins would stop at 112. The next record tests the same with 1212 and a time full of
    // twelves.
    logSent(112, "12");
    logSent(1212, "1212.pdf", at("2025-06-12T12:12:12Z"));
    logRecord(Outcome::cancelled(), "\"jobId\":12.pdf");
    spool(12, Phase::printing);
    EXPECT_EQ(statusIn(desk.status(12)), statusOf12(State::printing));
    // The reverse case: 2 is the last digit of 12, 112 and 1212, but no record was sent under 2.
    EXPECT_EQ(refusalIn(desk.status(2)), (JobRefusal{JobRefusal::Kind::notOnRecord, 2, std::nullopt}));
}

// A line written by another hand is found with its own spacing and its own
// way of writing the number.
TEST_F(JobTools, TheJobIsFoundInALineOfAnotherHand) {
    // The three spellings put spaces around the colon and the number, write it as 12.0, and write
    // it as 12e0 after a tab. All have the value 12, so the id must be compared as a number and
    // not as text.
    for (const std::string jobId : {R"("jobId" : 12 ,)", R"("jobId":12.0,)", R"("jobId":	12e0,)"}) {
        SCOPED_TRACE(jobId);
        testing_support::writeFile(
            log.file, R"({"copies":2,"file":"report.pdf",)" + jobId +
                          R"("pages":3,"printer":"Office Laser","queue":"Office_Laser","result":"sent","time":"2025-06-18T09:30:00Z"})"
                          "\n");
        // No job is spooled, so unknown with this note is the proof that the line was found. An
        // unread line would have led to a refusal instead.
        EXPECT_EQ(statusIn(desk.status(12)), statusOf12(State::unknown, std::nullopt, goneNote));
    }
}

// However far back in the log the job is, it is found.
TEST_F(JobTools, AJobFarBackInALongLogIsFound) {
    // This record ends up with at least twice newestReadLimit bytes of newer records behind it, so
    // reading just the newest part of the log does not reach it.
    logSent(12);
    std::string newer;
    while (newer.size() < 2 * plumeo::PrintLog::newestReadLimit) {
        // The lines are joined with nothing between them, which relies on line() ending each
        // record with its own line break.
        newer += PrintRecord{sentAt, "other.pdf", "Office Laser", "Office_Laser", 3, 2, Outcome::sent(13), true}.line();
    }
    platform::appendInOneWrite(log.file, newer);
    spool(12, Phase::printing);
    EXPECT_EQ(statusIn(desk.status(12)), statusOf12(State::printing));
}

// A line of many MiB, damage that no print wrote, is stepped over: jobs on
// either side of it are found and cancelled, and it keeps its bytes.
TEST_F(JobTools, JobsBesideALineOfManyMebibytesAreFoundAndCancelled) {
    // The log ends up as job 12's record, the damaged line, then job 13's record, so a search from
    // the end has to cross the damage to reach 12.
    logSent(12);
    // Grows to at least 12 MiB from a 23-byte piece that names both ids. A plain text search for
    // either job therefore hits inside the damage again and again, though the line as a whole is
    // not valid JSON.
    std::string damage;
    while (damage.size() < (std::size_t{12} << 20)) damage += "{\"jobId\":12,\"jobId\":13,";
    // Appended by hand: a print's add would drop the damage.
    platform::appendInOneWrite(log.file, damage + "\n" +
                                             PrintRecord{sentAt + seconds(5), "later.pdf", "Office Laser", "Office_Laser",
                                                         3, 2, Outcome::sent(13), true}
                                                 .line());
    spool(12, Phase::printing);

    EXPECT_EQ(statusIn(desk.status(12)), statusOf12(State::printing));
    // Job 13 is on record but not spooled, so its state would be unknown. The file name is enough
    // to show that the record after the damage was read.
    EXPECT_EQ(statusIn(desk.status(13)).file, "later.pdf");
    // An id found nowhere makes the search run through the whole log, damage included, and still
    // end in an ordinary refusal.
    EXPECT_EQ(refusalIn(desk.status(14)), (JobRefusal{JobRefusal::Kind::notOnRecord, 14, std::nullopt}));

    // A cancel has to change a record that lies before the damage, so this exercises the writing
    // side as well as the search.
    EXPECT_EQ(statusIn(desk.cancel(12)), statusOf12(State::cancelled));
    const auto records = log.records();
    // The damaged line does not count as a record. The two real ones keep their order, and only
    // job 12's outcome has changed.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].result, Outcome::cancelledAfterSending(12));
    EXPECT_EQ(records[1].result, Outcome::sent(13));
    const auto text = platform::readWholeFile(log.file).value_or("");
    // The line breaks on both sides are part of the search, so the damage must still be a line of
    // its own and not merely be present somewhere.
    EXPECT_NE(text.find("\n" + damage + "\n"), std::string::npos);
}

// Nothing is logged, so the refusal has to come from the log's absence, although CUPS has a job
// 12. Zero requests show that the print system is not consulted for an id without a record.
TEST_F(JobTools, AMissingLogKnowsNoJob) {
    spool(12, Phase::printing);
    EXPECT_EQ(getJob(12), (ToolReply{notOnRecord("12"), true}));
    EXPECT_EQ(system->requests, 0);
}

// One id to ask for, along with the way it must be spelled in the refusal.
struct UnknownIdCase {
    std::string what;
    JSONValue asked;
    std::string inReply;
};

class UnknownJobIds : public JobTools, public testing::WithParamInterface<UnknownIdCase> {};

// The log holds records whose ids lie outside what CUPS gives out; they
// never make an id this system's, and neither does a job CUPS has.
TEST_P(UnknownJobIds, AreNotOnRecordForBothTools) {
    // The last number is 4294967296 + 12, so cutting it to 32 bits would give 12, which CUPS does
    // hold here as another app's job. 2147483648 is one more than a signed 32-bit id can hold.
    for (const long long outOfRange : {0LL, -5LL, 2147483648LL, 4294967308LL}) logSent(outOfRange);
    spool(12, Phase::printing, std::nullopt, "another app.pdf");
    spool(77, Phase::printing, std::nullopt, "another app.pdf");

    const ToolReply expected{notOnRecord(GetParam().inReply), true};
    EXPECT_EQ(getJob(GetParam().asked), expected);
    EXPECT_EQ(cancelJob(GetParam().asked), expected);
    EXPECT_TRUE(system->cancelRequests.empty());
    // Counts across both calls: neither tool asked the print system anything.
    EXPECT_EQ(system->requests, 0);
}

// The function at the end turns each case's name into part of the test's name. GoogleTest accepts
// just letters, digits and underscores there and wants no duplicates, so new cases need names of
// that kind.
INSTANTIATE_TEST_SUITE_P(Cases, UnknownJobIds,
                         testing::Values(UnknownIdCase{"Zero", 0, "0"}, UnknownIdCase{"Negative", -5, "-5"},
                                         UnknownIdCase{"AboveTheLargestId", 2147483648LL, "2147483648"},
                                         UnknownIdCase{"AnIdBeyond32Bits", 4294967308LL, "4294967308"},
                                         UnknownIdCase{"AnotherAppsJob", 77, "77"},
                                         UnknownIdCase{"TheSameLowBitsAsARecord", 12, "12"}),
                         [](const auto& info) { return info.param.what; });

// Matching the CUPS job to the record.

struct MatchCase {
    std::string what;
    std::string title;
    // Negative when CUPS created the job before the record's time, which is the usual order:
    // spool() places it one second earlier by default.
    milliseconds createdAfterTheRecord;
    bool matches;
};

class JobMatching : public JobTools, public testing::WithParamInterface<MatchCase> {};

// The record stays the same while the job's title and creation time vary. A mismatch is treated as
// if CUPS had no such job: status answers unknown, while cancel refuses and sends nothing.
TEST_P(JobMatching, NeedsTheTitleAndACreationTimeNearTheRecord) {
    logSent(12);
    spool(12, Phase::printing, std::nullopt, GetParam().title, sentAt + GetParam().createdAfterTheRecord);

    const auto status = statusIn(desk.status(12));
    EXPECT_EQ(status, GetParam().matches ? statusOf12(State::printing)
                                         : statusOf12(State::unknown, std::nullopt, goneNote));

    const auto cancelled = desk.cancel(12);
    if (GetParam().matches) {
        EXPECT_EQ(statusIn(cancelled), statusOf12(State::cancelled));
        // Exactly one request for id 12. A repeated request would make the list longer and fail
        // here.
        EXPECT_EQ(system->cancelRequests, std::vector<relayo::JobID>{12});
    } else {
        EXPECT_EQ(refusalIn(cancelled).reply(), "The print system no longer keeps job 12, so there is nothing to cancel.");
        EXPECT_TRUE(system->cancelRequests.empty()) << "a job that is not this system's was sent a cancel request";
    }
}

// The creation time may lie from 300 seconds before the record to 2 seconds after it, both ends
// included. The cases one millisecond outside show that times are not cut to whole seconds first:
// 300.001 seconds would become 300 and wrongly match. Titles must be equal to the letter, case
// included.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobMatching,
    testing::Values(MatchCase{"CreatedAtTheLogsTime", "report.pdf", milliseconds(0), true},
                    MatchCase{"Created301SecondsBefore", "report.pdf", seconds(-301), false},
                    MatchCase{"Created300Point001SecondsBefore", "report.pdf", milliseconds(-300'001), false},
                    MatchCase{"Created300SecondsBefore", "report.pdf", seconds(-300), true},
                    MatchCase{"Created2SecondsAfter", "report.pdf", seconds(2), true},
                    MatchCase{"Created2Point001SecondsAfter", "report.pdf", milliseconds(2'001), false},
                    MatchCase{"Created3SecondsAfter", "report.pdf", seconds(3), false},
                    MatchCase{"AnotherTitle", "other.pdf", milliseconds(0), false},
                    MatchCase{"ATitleThatDiffersInCase", "Report.pdf", milliseconds(0), false},
                    MatchCase{"NoTitle", "", milliseconds(0), false}),
    [](const auto& info) { return info.param.what; });

// What get_job answers.

struct StatusCase {
    std::string what;
    std::optional<Phase> phase;  // nothing: CUPS no longer has the job
    // The message CUPS keeps with the job. Depending on the phase it ends up as the reason, as the
    // note, or nowhere.
    std::optional<std::string> printerMessage;
    std::optional<std::string> problem;  // of the record's queue
    // What the log says, which decides the state only when CUPS has no matching job.
    Outcome record;
    State state;
    std::optional<std::string> reason;
    std::optional<std::string> note;
};

class JobStates : public JobTools, public testing::WithParamInterface<StatusCase> {};

TEST_P(JobStates, FollowWhatCUPSSays) {
    const auto& given = GetParam();
    logRecord(given.record);
    if (given.phase) spool(12, *given.phase, given.printerMessage);
    // Problems are looked up by the queue's name, Office_Laser with an underscore, and not by the
    // display name "Office Laser".
    if (given.problem) system->problems["Office_Laser"] = *given.problem;

    EXPECT_EQ(statusIn(desk.status(12)), statusOf12(given.state, given.reason, given.note));
}

// While CUPS has the job, its phase outranks the record: a job logged as cancelled still counts as
// completed if CUPS says so. Waiting and stopped both become queued. For a job still going, the
// printer's problem is the note and the job's own message stands in when there is none. Once a job
// is over the problem is left out: a failure gives the message as its reason, and a completed job
// has the fixed note in place of its message.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobStates,
    testing::Values(
        StatusCase{"GoneAfterSending", std::nullopt, std::nullopt, pausedProblem, Outcome::sent(12), State::unknown,
                   std::nullopt, goneNote},
        StatusCase{"GoneAfterCancelling", std::nullopt, std::nullopt, std::nullopt,
                   Outcome::cancelledAfterSending(12), State::cancelled, std::nullopt, std::nullopt},
        StatusCase{"Completed", Phase::completed, "Done", pausedProblem, Outcome::sent(12), State::completed,
                   std::nullopt, doneNote},
        StatusCase{"CompletedAfterTheLogSaysCancelled", Phase::completed, std::nullopt, std::nullopt,
                   Outcome::cancelledAfterSending(12), State::completed, std::nullopt, doneNote},
        StatusCase{"Cancelled", Phase::cancelled, "Cancelled by user", pausedProblem, Outcome::sent(12),
                   State::cancelled, std::nullopt, std::nullopt},
        StatusCase{"AbortedWithAMessage", Phase::aborted, "Paper jam in tray 2", pausedProblem, Outcome::sent(12),
                   State::failed, "Paper jam in tray 2", std::nullopt},
        StatusCase{"AbortedWithoutAMessage", Phase::aborted, std::nullopt, std::nullopt, Outcome::sent(12),
                   State::failed, noReason, std::nullopt},
        StatusCase{"StoppedOnAPausedPrinter", Phase::stopped, std::nullopt, pausedProblem, Outcome::sent(12),
                   State::queued, std::nullopt, pausedProblem},
        StatusCase{"WaitingWithAPrinterMessage", Phase::waiting, "Warming up", std::nullopt, Outcome::sent(12),
                   State::queued, std::nullopt, "Warming up"},
        StatusCase{"WaitingQuietly", Phase::waiting, std::nullopt, std::nullopt, Outcome::sent(12), State::queued,
                   std::nullopt, std::nullopt},
        StatusCase{"PrintingWithAProblemAndAMessage", Phase::printing, "Printing page 2",
                   "The printer is out of paper or labels.", Outcome::sent(12), State::printing, std::nullopt,
                   "The printer is out of paper or labels."},
        StatusCase{"PrintingWithAPrinterMessage", Phase::printing, "Printing page 2", std::nullopt,
                   Outcome::sent(12), State::printing, std::nullopt, "Printing page 2"},
        StatusCase{"PrintingQuietly", Phase::printing, std::nullopt, std::nullopt, Outcome::sent(12),
                   State::printing, std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.what; });

// The counter runs on through the test: the first status adds 1 for the finished job, the second
// adds 2 for the waiting one, which makes 3.
TEST_F(JobTools, ThePrintersProblemIsAskedOnlyForAJobStillGoing) {
    logSent(12);
    spool(12, Phase::completed);
    (void)desk.status(12);
    EXPECT_EQ(system->requests, 1);  // the job only
    spool(12, Phase::waiting);
    (void)desk.status(12);
    EXPECT_EQ(system->requests, 3);  // the job and the printer's problem
}

// With no answer from the print system, the record alone is not used to give a state. Both tools
// ask the client to try again, and the record stays as sent because no cancel was confirmed.
TEST_F(JobTools, ASilentSchedulerIsNeverGuessedAt) {
    logSent(12);
    spool(12, Phase::printing);
    system->silent = true;
    EXPECT_EQ(getJob(12), (ToolReply{silentReply, true}));
    EXPECT_EQ(cancelJob(12), (ToolReply{silentReply, true}));
    EXPECT_EQ(log.records()[0].result, Outcome::sent(12));
}

// Here the job is looked up successfully and the silence begins with the cancel request itself.
// Whether CUPS acted on it is not known, so the reply is the same as for full silence and nothing
// is logged as cancelled.
TEST_F(JobTools, ASchedulerThatFallsSilentAtTheCancelRequestIsReported) {
    logSent(12);
    spool(12, Phase::printing);
    // Runs when a cancel is requested. The return type has to be spelled out: a lambda that just
    // throws would be deduced as returning void and would not fit the function member.
    system->cancelled = [](const SpooledJob&) -> std::optional<SpooledJob> { throw relayo::CUPSUnavailable{}; };
    EXPECT_EQ(cancelJob(12), (ToolReply{silentReply, true}));
    EXPECT_EQ(log.records()[0].result, Outcome::sent(12));
}

// What cancel_job does.

struct OverCase {
    std::string what;
    // Empty when CUPS no longer has the job, so that the record's outcome picks the reply.
    std::optional<Phase> phase;
    Outcome record;
    std::string reply;
};

class JobsAlreadyOver : public JobTools, public testing::WithParamInterface<OverCase> {};

// Jobs that are over are recognised from the lookup before the cancel, so no request goes out and
// the reply is marked as an error.
TEST_P(JobsAlreadyOver, AreNotSentACancelRequest) {
    logRecord(GetParam().record);
    if (GetParam().phase) spool(12, *GetParam().phase);
    EXPECT_EQ(cancelJob(12), (ToolReply{GetParam().reply, true}));
    EXPECT_TRUE(system->cancelRequests.empty());
    // The record stays untouched even where CUPS reports the job cancelled: a cancel made
    // elsewhere is not written into the log by this call.
    EXPECT_EQ(log.records()[0].result, GetParam().record);
}

// The replies use the status names, so a job CUPS aborted reads as failed. The last two cases
// differ in the record alone: after sending, the job is merely gone, while after a logged cancel
// it is known to be cancelled.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobsAlreadyOver,
    testing::Values(
        OverCase{"Completed", Phase::completed, Outcome::sent(12),
                 "Job 12 is already completed, so there is nothing to cancel."},
        OverCase{"Failed", Phase::aborted, Outcome::sent(12),
                 "Job 12 is already failed, so there is nothing to cancel."},
        OverCase{"CancelledInCUPS", Phase::cancelled, Outcome::sent(12),
                 "Job 12 is already cancelled, so there is nothing to cancel."},
        OverCase{"ForgottenAfterSending", std::nullopt, Outcome::sent(12),
                 "The print system no longer keeps job 12, so there is nothing to cancel."},
        OverCase{"ForgottenAfterCancelling", std::nullopt, Outcome::cancelledAfterSending(12),
                 "Job 12 is already cancelled, so there is nothing to cancel."}),
    [](const auto& info) { return info.param.what; });

TEST_F(JobTools, ASuccessfulCancelIsLoggedAndASecondFindsItOver) {
    // A second record, so that the checks below can tell a change to job 12's line from a change
    // to the whole log.
    logSent(11, "other.pdf");
    logSent(12);
    // The queue has a problem and the job is stopped by it, yet the cancelled status must carry no
    // note.
    system->problems["Office_Laser"] = pausedProblem;
    spool(12, Phase::stopped);

    EXPECT_EQ(statusIn(desk.cancel(12)), statusOf12(State::cancelled));
    EXPECT_EQ(system->cancelRequests, std::vector<relayo::JobID>{12});
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].result, Outcome::sent(11));
    EXPECT_EQ(records[1].result, Outcome::cancelledAfterSending(12));

    system->jobs.erase(12);  // CUPS forgets the job
    // With the job gone from CUPS, the state can come only from the log. Without the outcome
    // written by the cancel, the answer would be unknown.
    EXPECT_EQ(getJob(12), ToolReply::json(statusOf12(State::cancelled).json()));
    EXPECT_EQ(cancelJob(12), (ToolReply{"Job 12 is already cancelled, so there is nothing to cancel.", true}));
    // Still the single request from the first cancel: the second call found the job over and sent
    // none.
    EXPECT_EQ(system->cancelRequests, std::vector<relayo::JobID>{12});
}

// Compares the finished text, keys in sorted order. The printer's message belonged to the printing
// job and is dropped, so neither a reason nor a note appears.
TEST_F(JobTools, TheCancelToolAnswersTheCancelledStatus) {
    logSent(12);
    spool(12, Phase::printing, "Printing page 2");
    EXPECT_EQ(cancelJob(12),
              (ToolReply{R"({"copies":2,"file":"report.pdf","jobId":12,"pages":3,"printer":"Office Laser",)"
                         R"("queue":"Office_Laser","sentAt":"2025-06-18T09:30:00Z","state":"cancelled"})",
                         false}));
}

struct AfterCancelCase {
    std::string what;
    // Receives the job as it was when the cancel was requested and returns what CUPS holds
    // afterwards, or nothing if it forgot the job.
    std::function<std::optional<SpooledJob>(const SpooledJob&)> cupsGives;
    std::optional<std::string> reply;  // nothing: cancelled and logged
};

class JobCancelRequests : public JobTools, public testing::WithParamInterface<AfterCancelCase> {};

// Each case sends one request for a printing job. What CUPS holds afterwards decides the outcome,
// and the log records a cancel only when the reply is a success.
TEST_P(JobCancelRequests, AreJudgedByWhatCUPSKeeps) {
    logSent(12);
    spool(12, Phase::printing);
    system->cancelled = GetParam().cupsGives;

    const auto reply = cancelJob(12);
    EXPECT_EQ(system->cancelRequests, std::vector<relayo::JobID>{12});
    if (GetParam().reply) {
        EXPECT_EQ(reply, (ToolReply{*GetParam().reply, true}));
        EXPECT_EQ(log.records()[0].result, Outcome::sent(12));
    } else {
        EXPECT_EQ(reply, ToolReply::json(statusOf12(State::cancelled).json()));
        EXPECT_EQ(log.records()[0].result, Outcome::cancelledAfterSending(12));
    }
}

// Works on its own copy, so title and creation time stay as they were and the job still matches
// the record. Just the phase differs.
SpooledJob inPhase(SpooledJob job, Phase phase) {
    job.status.phase = phase;
    return job;
}

// A job still going after the request is reported as not cancelled, under its status name, so
// stopped reads as queued. One that completed or failed in the meantime is reported as over. A job
// that is cancelled, gone or replaced by another counts as a successful cancel.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobCancelRequests,
    testing::Values(
        AfterCancelCase{"StillPrinting", [](const SpooledJob& job) { return std::optional(job); },
                        "The print system did not cancel job 12: it is still printing. Check it again with get_job."},
        AfterCancelCase{"StillQueued",
                        [](const SpooledJob& job) { return std::optional(inPhase(job, Phase::stopped)); },
                        "The print system did not cancel job 12: it is still queued. Check it again with get_job."},
        AfterCancelCase{"FinishedMeanwhile",
                        [](const SpooledJob& job) { return std::optional(inPhase(job, Phase::completed)); },
                        "Job 12 is already completed, so there is nothing to cancel."},
        AfterCancelCase{"FailedMeanwhile",
                        [](const SpooledJob& job) { return std::optional(inPhase(job, Phase::aborted)); },
                        "Job 12 is already failed, so there is nothing to cancel."},
        AfterCancelCase{"Cancelled",
                        [](const SpooledJob& job) { return std::optional(inPhase(job, Phase::cancelled)); },
                        std::nullopt},
        AfterCancelCase{"Forgotten", [](const SpooledJob&) -> std::optional<SpooledJob> { return std::nullopt; },
                        std::nullopt},
        AfterCancelCase{"ReplacedByAnotherJob",
                        [](const SpooledJob& job) {
                            // Same id and creation time but another title, so it no longer matches
                            // the record. That equals a forgotten job and counts as cancelled,
                            // since the job was there to match just before the request.
                            auto other = job;
                            other.title = "another app.pdf";
                            return std::optional(other);
                        },
                        std::nullopt}),
    [](const auto& info) { return info.param.what; });

TEST_F(JobTools, ALogThatCannotBeWrittenDoesNotUndoTheCancel) {
    logSent(12);
    spool(12, Phase::printing);
    // A folder in the lock file's place: the lock cannot be taken.
    std::filesystem::remove(log.lockFile());
    // The record from logSent() is already in the log by now, so only the write that follows the
    // cancel is blocked.
    std::filesystem::create_directory(log.lockFile());
    EXPECT_EQ(statusIn(desk.cancel(12)), statusOf12(State::cancelled));
    // The cancel took effect but could not be noted. Should CUPS later forget this job, its status
    // would read unknown and not cancelled.
    EXPECT_EQ(log.records()[0].result, Outcome::sent(12));
}

// The tools as the AI client sees them.

TEST_F(JobTools, AStatusIsWrittenWithSortedKeysAndOnlyThePresentRemarks) {
    // Asks about the same job in two phases: the failed one has a reason and no note, the
    // completed one a note and no reason. An absent remark is left out of the object and not
    // written as null.
    logSent(12);
    spool(12, Phase::aborted, "Paper jam");
    EXPECT_EQ(getJob(12),
              (ToolReply{R"({"copies":2,"file":"report.pdf","jobId":12,"pages":3,"printer":"Office Laser",)"
                         R"("queue":"Office_Laser","reason":"Paper jam","sentAt":"2025-06-18T09:30:00Z",)"
                         R"("state":"failed"})",
                         false}));
    // Replaces the aborted job, and its message with it, while the record in the log stays the
    // same.
    spool(12, Phase::completed);
    EXPECT_EQ(getJob(12),
              (ToolReply{R"({"copies":2,"file":"report.pdf","jobId":12,"note":"The print system reports the job done. That does )"
                         R"(not tell whether the paper came out right.","pages":3,"printer":"Office Laser",)"
                         R"("queue":"Office_Laser","sentAt":"2025-06-18T09:30:00Z","state":"completed"})",
                         false}));
}

// Needs neither a log nor a print system. These names are what clients read in the state member
// and what the refusals to cancel are worded with, so renaming one changes replies elsewhere.
TEST(JobStatusJSON, NamesEveryStateByItsCase) {
    const std::vector<std::pair<State, std::string>> names{
        {State::queued, "queued"},       {State::printing, "printing"}, {State::completed, "completed"},
        {State::cancelled, "cancelled"}, {State::failed, "failed"},     {State::unknown, "unknown"}};
    for (const auto& [state, name] : names) {
        EXPECT_EQ(JobStatus::name(state), name);
        const auto json = statusOf12(state).json();
        // Stops the test when the member is missing, because the next line dereferences the
        // pointer.
        ASSERT_NE(json.member("state"), nullptr);
        EXPECT_EQ(*json.member("state"), JSONValue(name));
    }
}

struct MismatchCase {
    std::string what;
    JSONValue arguments;
};

class JobArgumentsThatDoNotFit : public JobTools, public testing::WithParamInterface<MismatchCase> {};

// A job that could be answered and cancelled is in place, so the refusal is due to the arguments
// alone. Zero requests show they are checked before the print system is asked, and each reply
// names its own tool.
TEST_P(JobArgumentsThatDoNotFit, AreRefusedByBothTools) {
    logSent(12);
    spool(12, Phase::printing);
    EXPECT_EQ(Tool::getJob(desk).call(GetParam().arguments, {}),
              (ToolReply{"The arguments do not fit get_job. Check them against the tool's input schema.", true}));
    EXPECT_EQ(Tool::cancelJob(desk).call(GetParam().arguments, {}),
              (ToolReply{"The arguments do not fit cancel_job. Check them against the tool's input schema.", true}));
    EXPECT_EQ(system->requests, 0);
}

// Text that reads as a valid id is refused just like a fraction: "12" is not turned into a number,
// and 12.5 is not rounded to one. A missing id and arguments that are not an object get the same
// reply.
INSTANTIATE_TEST_SUITE_P(Cases, JobArgumentsThatDoNotFit,
                         testing::Values(MismatchCase{"AStringId", jobArguments("12")},
                                         MismatchCase{"AFractionalId", jobArguments(12.5)},
                                         MismatchCase{"ANullId", jobArguments(nullptr)},
                                         MismatchCase{"NoId", JSONValue::Object{}},
                                         MismatchCase{"NotAnObject", JSONValue::array({12})}),
                         [](const auto& info) { return info.param.what; });

// The extra queue member neither causes a refusal nor alters the answer, which equals the one for
// the id alone.
TEST_F(JobTools, MembersBesideTheIdAreIgnored) {
    logSent(12);
    spool(12, Phase::printing);
    const auto arguments = JSONValue::object({{"jobId", 12}, {"queue", "Office_Laser"}});
    EXPECT_EQ(Tool::getJob(desk).call(arguments, {}), ToolReply::json(statusOf12(State::printing).json()));
}

TEST_F(JobTools, BothToolsAreListedWithTheirDescriptionsAndSchema) {
    // One schema is expected from both tools, so a change to the argument of one of them has to be
    // made in the other as well.
    const auto jobId = JSONValue::object({{"type", "integer"}, {"description", "The jobId from print_pdf."}});
    const auto schema = JSONValue::object({{"type", "object"},
                                           {"properties", JSONValue::object({{"jobId", jobId}})},
                                           {"required", JSONValue::array({"jobId"})}});

    const auto getJobTool = Tool::getJob(desk);
    EXPECT_EQ(getJobTool.name, plumeo::ToolName::getJob);
    EXPECT_EQ(getJobTool.effect, plumeo::ToolEffect::readOnly);
    // The listing is compared whole, wording included, so any edit to a description has to be
    // repeated here. The 30 days also stand in the refusal built by notOnRecord(), and the two
    // texts should agree.
    EXPECT_EQ(
        getJobTool.listing(),
        JSONValue::object(
            {{"name", "get_job"},
             {"description",
              "Tell where a print job stands: queued, printing, completed, cancelled or failed, with the reason the "
              "print system gives when it failed. Only jobs sent with print_pdf in the last 30 days, from any AI app "
              "on this computer; jobs from other apps cannot be seen. \"completed\" means the print system reports "
              "the job done; it does not tell whether the paper came out right."},
             {"inputSchema", schema},
             {"annotations", plumeo::annotations(plumeo::ToolEffect::readOnly)}}));

    const auto cancelJobTool = Tool::cancelJob(desk);
    EXPECT_EQ(cancelJobTool.name, plumeo::ToolName::cancelJob);
    // A different effect from get_job's, and the annotations in the listing are derived from it,
    // so a wrong effect would show in what the client is told.
    EXPECT_EQ(cancelJobTool.effect, plumeo::ToolEffect::cancels);
    EXPECT_EQ(cancelJobTool.listing(),
              JSONValue::object({{"name", "cancel_job"},
                                 {"description",
                                  "Cancel a print job that has not finished printing. Only a job sent with print_pdf; "
                                  "a job from another app cannot be cancelled. Pages already printed stay printed."},
                                 {"inputSchema", schema},
                                 {"annotations", plumeo::annotations(plumeo::ToolEffect::cancels)}}));
}
