/*
 * Runs a whole job runner against a fake transport, print system and clock: it polls for offers,
 * keeps taken jobs in the journal and follows them until they are settled. A test scripts its
 * answers and saves its journal records before startRunner where the first steps depend on them,
 * because those steps go out as soon as the runner starts. It then answers the waiting poll or
 * moves the clock, and checks the journal, the requests, the log and the followed jobs. The last
 * tests cover the clearing of the spool folder at the start.
 */
#include "RelayoCore/Jobs/JobRunner.hpp"

#include "RelayoCore/AgentStatus.hpp"

#include "Platform/FileSystem.hpp"

#include "Support/JobRunnerHarness.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

using relayo::AgentStatus;
using relayo::JobID;
using relayo::JobRecord;
using relayo::JobResult;
using relayo::QueuedJob;
using relayo::TaskHandle;
using Connection = AgentStatus::Connection;
using Phase = JobRecord::Phase;
using namespace std::chrono_literals;

namespace {

class JobRunnerTest : public testing_support::JobRunnerHarness {
protected:
    // The next poll comes exactly that long from now.
    void expectTheNextPollIn(relayo::BootClock::duration delay) {
        const std::size_t before = polls();
        // The delay is checked from both sides: for 2 s the clock moves 1.999 s without a poll,
        // then 1 ms more brings exactly one.
        if (delay > 1ms) {
            advance(delay - 1ms);
            EXPECT_EQ(polls(), before) << "too soon";
            advance(1ms);
        } else {
            settle();
        }
        EXPECT_EQ(polls(), before + 1);
    }

    // The claim of the job is held until released.
    void holdClaims(const std::string& id) {
        // A held claim keeps its record in Claiming and its job followed, so a test can look at
        // both before the job moves on.
        transport->answerAlways("jobs/" + id + "/claim",
                                Answer::json(200, R"({"ok": true, "alreadyClaimed": false})").heldUntilReleased());
    }
};

TEST_F(JobRunnerTest, APollAsksTheServerToWaitAndAnEmptyAnswerIsFollowedByTheNextPollAtOnce) {
    startRunner();
    ASSERT_EQ(polls(), 1u);
    EXPECT_NE(transport->requests("jobs")[0].sent.url.find("jobs?wait=25"), std::string::npos);
    EXPECT_EQ(transport->requests("jobs")[0].header("authorization"), "Bearer k");
    // The request asks the server to wait, so an empty answer has already taken its time and needs
    // no pause.
    releasePoll();
    EXPECT_EQ(polls(), 2u) << "no pause";
}

TEST_F(JobRunnerTest, AnAnswerOfWhichNothingIsTakenWaitsTwoSeconds) {
    startRunner();
    // Here the server does have offers, so it can answer at once; without a pause the same
    // unusable ones could be fetched over and over in a tight loop.
    const std::vector<std::pair<const char*, Answer>> answers{
        {"no job id", offers({offer("vuk_123")})},
        {"prefix in upper case", offers({offer("VUK_00000000-0000-4000-8000-00000000000a")})},
        {"only unreadable", offers({"5"})},
    };
    for (const auto& [name, answer] : answers) {
        SCOPED_TRACE(name);
        answerNextPoll(answer);
        expectTheNextPollIn(2s);
    }
    EXPECT_TRUE(journal.records().empty());
}

TEST_F(JobRunnerTest, UnreadableOffersAreLoggedAndTheReadableOneIsTaken) {
    holdClaims(jobA);
    startRunner();
    // The bare 5 and the object with just an id make up the two skipped jobs in the log line; they
    // do not spoil the offer beside them.
    answerNextPoll(offers({offer(jobA), "5", R"({"id": "x"})"}));
    EXPECT_EQ(logLines, std::vector<std::string>{
                            "Pelmora Relayo: skipped 2 job(s) this version can't read; not printing them"});
    ASSERT_TRUE(recordOf(jobA));
    EXPECT_EQ(*recordOf(jobA), JobRecord(relayo::JobOffer{jobA, {"Front_Desk", "Front Desk"},
                                                          relayo::PaperChoice::named("na_index-4x6_4x6in")},
                                         clock.wall()));
    EXPECT_EQ(runner->followedJobs(), std::vector<std::string>{jobA});
    EXPECT_TRUE(transport->isHeld(indexOfLast("jobs"))) << "the next poll went out at once";
}

TEST_F(JobRunnerTest, PollFailuresPauseAsTheirKindAsksAndWriteNothing) {
    startRunner();
    // 403 ostrel_inactive and 426 pause for 60 s, the other failures for 5 s. A retry-after of 1
    // does not shorten the 5 s.
    const std::vector<std::tuple<const char*, Answer, relayo::BootClock::duration>> failures{
        {"Ostrel inactive", Answer::refusal(403, "ostrel_inactive"), 60s},
        {"update required", Answer::refusal(426, "update_required"), 60s},
        {"poll replaced", Answer::refusal(409, "poll_replaced"), 5s},
        {"rate limited", [] {
             Answer answer = Answer::json(429, "{}");
             answer.headers.push_back({"retry-after", "1"});
             return answer;
         }(), 5s},
        {"server failing", Answer::json(500, "oops"), 5s},
        {"unreachable", Answer::unreachable(), 5s},
    };
    for (const auto& [name, answer, pause] : failures) {
        SCOPED_TRACE(name);
        answerNextPoll(answer);
        expectTheNextPollIn(pause);
    }
    EXPECT_TRUE(logLines.empty());
}

TEST_F(JobRunnerTest, AnAnsweredPollEndsAnInactiveOstrelButNotARequiredUpdate) {
    startRunner();
    answerNextPoll(Answer::refusal(403, "ostrel_inactive"));
    EXPECT_EQ(agent->status(), AgentStatus::paired("North Star", Connection::ostrelInactive));
    // The refusal started a 60 s pause, so there is no poll to answer before it has passed.
    advance(60s);
    releasePoll();
    EXPECT_EQ(agent->status(), AgentStatus::paired("North Star", Connection::connected));

    // Set by hand here; an answered poll clears ostrelInactive but must leave this state standing.
    agent->setStatus(AgentStatus::paired("North Star", Connection::updateRequired));
    releasePoll();
    EXPECT_EQ(agent->status(), AgentStatus::paired("North Star", Connection::updateRequired));
}

TEST_F(JobRunnerTest, ADroppedJobOfferedAgainIsTakenAgainAndOthersAreNot) {
    holdClaims(jobA);
    journal.save(record(jobA, JobRecord::Dropped{}));
    journal.save(record(jobB, JobRecord::Reported{JobResult::done()}));
    // Without this the new record would have the same receivedAt as the saved one, and the check
    // below could not tell them apart.
    advance(30s);
    startRunner();
    answerNextPoll(offers({offer(jobA), offer(jobB)}));
    EXPECT_EQ(recordOf(jobA)->phase, Phase(JobRecord::Claiming{}));
    EXPECT_EQ(recordOf(jobA)->receivedAt, clock.wall()) << "a new record";
    EXPECT_EQ(recordOf(jobB)->phase, Phase(JobRecord::Reported{JobResult::done()}));
    EXPECT_EQ(runner->followedJobs(), std::vector<std::string>{jobA});
}

TEST_F(JobRunnerTest, AJobOfferedAgainWhileItIsFollowedIsNotTakenTwice) {
    holdClaims(jobA);
    startRunner();
    answerNextPoll(offers({offer(jobA)}));
    // Something was taken, so the next poll is out at once and can bring the same job while its
    // claim is still held.
    answerNextPoll(offers({offer(jobA)}));
    EXPECT_EQ(transport->requests("jobs/" + std::string(jobA) + "/claim").size(), 1u);
}

TEST_F(JobRunnerTest, AFreshOfferClaimedAlreadyByThisPairingIsDroppedWithItsLine) {
    // The offer was taken moments ago by this run, so a claim that already exists under the
    // pairing must come from another copy. A record that comes from the journal may have made that
    // claim itself, and goes on to Claimed with the same answer.
    transport->answerAlways("jobs/" + std::string(jobA) + "/claim",
                            Answer::json(200, R"({"ok": true, "alreadyClaimed": true})"));
    startRunner();
    answerNextPoll(offers({offer(jobA)}));
    EXPECT_EQ(recordOf(jobA)->phase, Phase(JobRecord::Dropped{}));
    EXPECT_EQ(recordOf(jobA)->settledAt, clock.wall());
    EXPECT_EQ(logLines, std::vector<std::string>{"Pelmora Relayo: " + std::string(jobA) +
                                                 " was claimed by another copy of the app with this pairing; not "
                                                 "printing it here"});
}

TEST_F(JobRunnerTest, AClaimRefusedAsMalformedIsNeverTakenAgain) {
    transport->answerAlways("jobs/" + std::string(jobA) + "/claim", Answer::refusal(400, "invalid_body", "Bad nonce"));
    startRunner();
    answerNextPoll(offers({offer(jobA)}));
    ASSERT_EQ(recordOf(jobA)->phase, Phase(JobRecord::Dropped{}));
    const auto dropped = recordOf(jobA);

    // Later than the drop, so a record taken anew would differ from the saved one in receivedAt.
    advance(10s);
    answerNextPoll(offers({offer(jobA)}));
    // A dropped job is normally taken again when offered; a claim refused as malformed is the
    // exception, because the same request would be refused again.
    EXPECT_EQ(recordOf(jobA), dropped);
    EXPECT_EQ(transport->requests("jobs/" + std::string(jobA) + "/claim").size(), 1u);
    expectTheNextPollIn(2s);
}

TEST_F(JobRunnerTest, AStepThatChangesNothingIsTriedAgainAfterFiveSecondsAndASubmittedJobLookedAtEveryTwo) {
    transport->answerAlways("jobs/" + std::string(jobA) + "/claim", Answer::json(500, "oops"));
    journal.save(record(jobA, JobRecord::Claiming{}));
    journal.save(record(jobB, JobRecord::Submitted{7, clock.wall()}));
    startRunner();
    const auto claims = [&] { return transport->requests("jobs/" + std::string(jobA) + "/claim").size(); };
    // From the start: claim and look at 0 s, look again at 2 s, no second claim at 4.999 s, second
    // claim at 5 s.
    EXPECT_EQ(claims(), 1u);
    EXPECT_EQ(printSystem->calls("job").size(), 1u);
    advance(2s);
    EXPECT_EQ(printSystem->calls("job").size(), 2u);
    advance(3s - 1ms);
    EXPECT_EQ(claims(), 1u);
    advance(1ms);
    EXPECT_EQ(claims(), 2u);
}

TEST_F(JobRunnerTest, AJobIsFollowedFromItsOfferToItsReport) {
    const std::string id = jobA;
    transport->answerAlways("jobs/" + id + "/claim", Answer::json(200, R"({"ok": true, "alreadyClaimed": false})"));
    transport->answerAlways("jobs/" + id + "/pdf", Answer::json(200, testing_support::samplePDF()));
    transport->answerAlways("jobs/" + id + "/result", Answer::json(200, R"({"ok": true})"));
    startRunner();
    answerNextPoll(offers({offer(id)}));
    // Claiming, fetching and submitting need no pause between them, so one answered poll carries
    // the job this far with the clock standing still.
    EXPECT_EQ(recordOf(id)->phase, Phase(JobRecord::Submitted{7, clock.wall()}));

    printSystem->onJob = [](JobID) { return std::optional(QueuedJob{QueuedJob::Phase::completed, std::nullopt}); };
    // The look that finds the job completed also leads straight to its report, so both happen
    // within the same 2 s.
    advance(2s);
    EXPECT_EQ(recordOf(id)->phase, Phase(JobRecord::Reported{JobResult::done()}));
    EXPECT_EQ(recordOf(id)->settledAt, clock.wall());
    EXPECT_TRUE(runner->followedJobs().empty());
    EXPECT_FALSE(runner->conditions().watches().contains(id)) << "no watch once the job is finished";
    EXPECT_FALSE(runner->isPrinting());
}

TEST_F(JobRunnerTest, AfterStopTakingJobsNoPollIsMadeButTakenJobsGoOn) {
    holdClaims(jobA);
    transport->answerAlways("jobs/" + std::string(jobA) + "/pdf", Answer::json(200, testing_support::samplePDF()));
    startRunner();
    answerNextPoll(offers({offer(jobA)}));
    runner->stopTakingJobs();
    EXPECT_FALSE(runner->takingJobs());
    releasePoll();  // the poll in flight: nothing it brings is taken
    const std::size_t before = polls();
    advance(10s);
    EXPECT_EQ(polls(), before);

    // Lets the held claim through; download and submission follow from it although no new jobs are
    // taken.
    transport->releaseAll();
    settle();
    EXPECT_EQ(recordOf(jobA)->phase, Phase(JobRecord::Submitted{7, clock.wall()})) << "the taken job goes on";

    runner->resumeTakingJobs();
    advance(2s);
    EXPECT_EQ(polls(), before + 1);
}

TEST_F(JobRunnerTest, NothingOfferedWhileNotTakingJobsIsTaken) {
    startRunner();
    runner->stopTakingJobs();
    // The poll went out before the stop, so its offer arrives when jobs are no longer taken and
    // must not reach the journal.
    answerNextPoll(offers({offer(jobA)}));
    EXPECT_TRUE(journal.records().empty());
}

// The runner and the flag are passed by value so that the coroutine frame shares their ownership;
// references could dangle once the lambda that spawns it has returned.
relayo::Task<> finishAndNote(std::shared_ptr<relayo::JobRunner> runner, std::shared_ptr<bool> finished) {
    auto finishing = runner->finishTakenJobs();
    co_await finishing;
    *finished = true;
}

TEST_F(JobRunnerTest, FinishTakenJobsReturnsOnceNothingIsPrinting) {
    // Starts the wait and returns its flag at once; the coroutine sets it later, when nothing is
    // printing any more.
    const auto finish = [&] {
        auto finished = std::make_shared<bool>(false);
        relayo::spawn(context, finishAndNote(runner, finished));
        settle();
        return finished;
    };
    EXPECT_TRUE(*finish()) << "nothing is printing";
    EXPECT_FALSE(runner->takingJobs());

    printSystem->onJob = [](JobID) { return std::optional(QueuedJob{QueuedJob::Phase::printing, std::nullopt}); };
    transport->answerAlways("jobs/" + std::string(jobA) + "/result", Answer::json(200, R"({"ok": true})"));
    journal.save(record(jobA, JobRecord::Submitted{7, clock.wall()}));
    startRunner();
    const auto finished = finish();
    advance(10s);
    EXPECT_FALSE(*finished);

    printSystem->onJob = [](JobID) { return std::optional(QueuedJob{QueuedJob::Phase::completed, std::nullopt}); };
    advance(2s);
    ASSERT_TRUE(recordOf(jobA)->isSettled());
    // The wait looks at intervals of its own, so it may notice the settled job only after this
    // further stretch.
    advance(2s);
    EXPECT_TRUE(*finished) << "at its next look";
    EXPECT_FALSE(runner->takingJobs()) << "taking jobs stays off";
}

TEST_F(JobRunnerTest, AJobCountsAsPrintingUntilItIsSettledOrOld) {
    EXPECT_FALSE(runner->isPrinting());
    journal.save(record(jobA, JobRecord::Claiming{}));
    journal.save(record(jobB, JobRecord::Reported{JobResult::done()}));
    EXPECT_TRUE(runner->isPrinting());
    // The runner is not started here, so moving the clock alone is enough. The age limit is exact,
    // with 2100 s already too old.
    clock.advance(2100s - 1ms);
    EXPECT_TRUE(runner->isPrinting());
    clock.advance(1ms);
    EXPECT_FALSE(runner->isPrinting()) << "2100 s old";
}

TEST_F(JobRunnerTest, ResumeWatchesOnlySubmittedJobsAfreshAndFollowsEveryUnsettledOne) {
    holdClaims(jobA);
    journal.save(record(jobA, JobRecord::Claiming{}));
    journal.save(record(jobB, JobRecord::Submitted{7, clock.wall()}));
    journal.save(record("vuk_00000000-0000-4000-8000-00000000000c", JobRecord::Dropped{}));
    // The first look learns nothing, so the watch stays as the start made it.
    printSystem->onJob = [](JobID) -> std::optional<QueuedJob> { throw relayo::CUPSUnavailable(); };
    startRunner();

    const auto& watches = runner->conditions().watches();
    EXPECT_FALSE(watches.contains(jobA));
    ASSERT_TRUE(watches.contains(jobB));
    EXPECT_FALSE(watches.at(jobB).settled) << "nothing settled: the present condition is sent again";
    EXPECT_EQ(runner->followedJobs(), (std::vector<std::string>{jobA, jobB}));
}

TEST_F(JobRunnerTest, ASecondRunStartsNoSecondTaskForAJob) {
    journal.save(record(jobB, JobRecord::Submitted{7, clock.wall()}));
    startRunner();
    // The second run finds the job followed already. Two tasks would show up as two looks in the 2
    // s below.
    const TaskHandle second = relayo::spawn(context, runner->run());
    settle();
    EXPECT_EQ(runner->followedJobs(), std::vector<std::string>{jobB});
    const std::size_t looks = printSystem->calls("job").size();
    advance(2s);
    EXPECT_EQ(printSystem->calls("job").size(), looks + 1) << "one look every 2 s, by one task";
    second.cancel();
}

TEST_F(JobRunnerTest, CancellingTheRunCancelsEveryFollowTask) {
    holdClaims(jobA);
    journal.save(record(jobA, JobRecord::Claiming{}));
    journal.save(record(jobB, JobRecord::Submitted{7, clock.wall()}));
    startRunner();
    ASSERT_EQ(runner->followedJobs().size(), 2u);

    // Cancelling has to reach a task that waits for an answer, jobA's claim, as well as one that
    // sleeps between looks, jobB's.
    runTask->cancel();
    settle();
    EXPECT_TRUE(runner->followedJobs().empty());
    EXPECT_TRUE(transport->requests("jobs/" + std::string(jobA) + "/claim")[0].cancelled);
    EXPECT_EQ(recordOf(jobA)->phase, Phase(JobRecord::Claiming{})) << "a cancelled claim changes nothing";
    EXPECT_EQ(clock.sleepers(), 1u) << "only the agent's heartbeat sleeps";
    const std::size_t looks = printSystem->calls("job").size();
    advance(10s);
    EXPECT_EQ(printSystem->calls("job").size(), looks);
}

TEST_F(JobRunnerTest, ASettledPrinterConditionIsSentForTheJobThroughTheAgentsKey) {
    const std::string conditionRoute = "jobs/" + std::string(jobB) + "/printer-condition";
    transport->answerAlways(conditionRoute, Answer::json(200, R"({"ok": true})"));
    printSystem->onPrinterProblem = [](const std::string&) {
        return std::optional(relayo::PrinterProblem{relayo::PrinterCondition::outOfPaper, "The printer is out of paper."});
    };
    journal.save(record(jobB, JobRecord::Submitted{7, clock.wall()}));
    startRunner();
    // Five looks in all, one at the start and four over 8 s, see the same problem, and a single
    // request comes of them. Its body carries the condition and not the sentence.
    for (int look = 0; look < 4; ++look) advance(2s);

    const auto sent = transport->requests(conditionRoute);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer k");
    EXPECT_EQ(sent[0].sent.body, R"({"condition":"out_of_paper"})");
}

// The spool

std::string ownLabel(const char* id) { return std::string(id) + ".pdf"; }

TEST_F(JobRunnerTest, ResumeRemovesOnlyTheRunnersOwnFilesFromTheSpool) {
    std::filesystem::create_directory(spool);
    const auto outside = folder.path() / "outside.pdf";
    testing_support::writeFile(outside, "someone else's");
    testing_support::writeFile(spool / ownLabel(jobA), "label");
    // A label's name between a leading dot and an extra suffix, with half the content: what an
    // interrupted save leaves behind.
    testing_support::writeFile(spool / ("." + ownLabel(jobA) + ".Ab3dE6gH9jK1"), "half a label");
    testing_support::writeFile(spool / "notes.txt", "the host's");
    // The extension alone does not make a file the runner's; the part before it has to be a job
    // id.
    testing_support::writeFile(spool / "vuk_123.pdf", "not a job id");
    // A link under a label's name: neither it nor the file it points to may be removed.
    std::filesystem::create_symlink(outside, spool / ownLabel(jobB));
    startRunner();

    EXPECT_EQ(testing_support::namesIn(spool), (std::vector<std::string>{"notes.txt", ownLabel(jobB), "vuk_123.pdf"}));
    EXPECT_TRUE(std::filesystem::is_symlink(spool / ownLabel(jobB)));
    EXPECT_EQ(platform::readWholeFile(outside), "someone else's");
}

TEST_F(JobRunnerTest, ResumeRemovesASpoolFolderThatHeldOnlyLabels) {
    std::filesystem::create_directory(spool);
    testing_support::writeFile(spool / ownLabel(jobA), "label");
    startRunner();
    EXPECT_FALSE(std::filesystem::exists(spool));
}

TEST_F(JobRunnerTest, ResumeDoesNotFollowASpoolThatIsALink) {
    const auto elsewhere = folder.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    testing_support::writeFile(elsewhere / ownLabel(jobA), "label");
    // The folder behind the link holds a file with a label's name, which would be deleted if the
    // link were followed.
    std::filesystem::create_directory_symlink(elsewhere, spool);
    startRunner();
    EXPECT_TRUE(std::filesystem::is_symlink(spool));
    EXPECT_EQ(testing_support::namesIn(elsewhere), std::vector<std::string>{ownLabel(jobA)});
}

}  // namespace
