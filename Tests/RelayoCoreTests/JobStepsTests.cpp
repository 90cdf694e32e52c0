/*
 * Tests the steps that move a job on: claiming it, fetching and submitting its label, watching it
 * in CUPS and reporting its result. A step takes a record and returns the next phase; for an
 * unsettled job, the same phase back means that the step is to be tried again. Most tests call a
 * step directly and leave the journal and the polling out, so they build the record themselves.
 * Those that call startRunner check what takes several steps: retries, their pauses and the saved
 * phase. Requests and print system calls are checked too, because their order keeps a label from
 * being printed twice.
 */
#include "RelayoCore/Jobs/JobRunner.hpp"

#include "RelayoCore/Printing/PrintOptions.hpp"

#include "Platform/OwnedDescriptor.hpp"

#include "Support/JobRunnerHarness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include <cctype>

using relayo::CUPSUnavailable;
using relayo::JobID;
using relayo::JobRecord;
using relayo::JobResult;
using relayo::PaperChoice;
using relayo::PrinterCondition;
using relayo::PrinterProblem;
using relayo::PrintSubmitError;
using relayo::QueuedJob;
using Phase = JobRecord::Phase;
using Answer = testing_support::FakeTransport::Answer;
using namespace std::chrono_literals;

namespace {

const std::string claimedOK = R"({"ok": true, "alreadyClaimed": false})";
const std::string alreadyClaimed = R"({"ok": true, "alreadyClaimed": true})";
const std::string resultOK = R"({"ok": true})";

// Without a CUPS job there is nothing to cancel before the report. That is so when the label was
// not submitted, and when CUPS no longer has the job.
Phase finishedFailed(const std::string& message, std::optional<JobID> cupsJob) {
    return JobRecord::Finished{JobResult::failed(message), cupsJob};
}

class JobStepsTest : public testing_support::JobRunnerHarness {
protected:
    // One step of the record, run to its end.
    Phase stepOf(const JobRecord& record) {
        // Shared with the coroutine, which may still hold it when the step has not ended and this
        // method has already returned.
        auto next = std::make_shared<std::optional<Phase>>();
        relayo::spawn(context, take(runner->step(record), next));
        settle();
        // A step that waits for time or for a held answer has not ended by now. The unchanged
        // phase is returned so that the test can go on after the recorded failure.
        if (!next->has_value()) {
            ADD_FAILURE() << "the step did not end";
            return record.phase;
        }
        return **next;
    }

    // Being static with both parameters by value, the coroutine does not depend on the fixture or
    // on the caller's variables; its own frame owns the step while it is awaited.
    static relayo::Task<> take(relayo::Task<Phase> step, std::shared_ptr<std::optional<Phase>> next) {
        *next = co_await step;
    }

    std::string route(const std::string& id, const std::string& operation) const {
        return "jobs/" + id + "/" + operation;
    }
    // Counts from the start of the test, so repeated steps add up.
    std::size_t requestsTo(const std::string& id, const std::string& operation) const {
        return transport->requests(route(id, operation)).size();
    }

    // The record taken this long ago.
    JobRecord takenAgo(std::chrono::seconds ago, Phase phase) const {
        JobRecord taken = record(jobA, std::move(phase));
        // The record is dated back and the clock stays put, so times compared with clock.wall()
        // are not affected.
        taken.receivedAt -= ago;
        return taken;
    }
};

// Claiming

struct ClaimCase {
    const char* name;
    Answer answer;
    Phase next;
    // Compared in full: an empty list demands that nothing is logged.
    std::vector<std::string> log;
};

TEST_F(JobStepsTest, EachClaimAnswerGivesItsPhaseAndLogLine) {
    const std::string id = jobA;
    // A refusal that settles the matter drops the job, while a failing server, a rate limit or a
    // lost connection leaves it in Claiming. An existing claim counts as this runner's own here,
    // because the record was not just taken from an offer: the answer to an earlier claim may have
    // been lost.
    const std::vector<ClaimCase> cases{
        {"claimed", Answer::json(200, claimedOK), JobRecord::Claimed{}, {}},
        {"already claimed, not fresh", Answer::json(200, alreadyClaimed), JobRecord::Claimed{}, {}},
        {"claimed by another process", Answer::refusal(409, "job_claimed_by_other_process"), JobRecord::Dropped{},
         {"Pelmora Relayo: " + id + " was claimed by another copy of the app or before a restart; not printing it here"}},
        {"not found", Answer::refusal(404, "job_not_found"), JobRecord::Dropped{}, {}},
        {"not printable", Answer::refusal(409, "job_not_printable"), JobRecord::Dropped{}, {}},
        {"invalid body", Answer::refusal(400, "invalid_body", "Bad nonce"), JobRecord::Dropped{},
         {"Pelmora Relayo: the server refused the claim of " + id + " as malformed (Bad nonce); not printing it"}},
        {"payload too large, no message", Answer::json(413, R"({"ok": false, "error": "payload_too_large"})"),
         JobRecord::Dropped{},
         {"Pelmora Relayo: the server refused the claim of " + id + " as malformed (no message); not printing it"}},
        {"server failing", Answer::json(500, "oops"), JobRecord::Claiming{}, {}},
        {"rate limited", Answer::json(429, "{}"), JobRecord::Claiming{}, {}},
        {"unreachable", Answer::unreachable(), JobRecord::Claiming{}, {}},
    };
    for (const auto& claimCase : cases) {
        SCOPED_TRACE(claimCase.name);
        // The log is kept across steps, so each case starts it empty.
        logLines.clear();
        transport->script(route(id, "claim"), claimCase.answer);
        EXPECT_EQ(stepOf(record(id, JobRecord::Claiming{})), claimCase.next);
        EXPECT_EQ(logLines, claimCase.log);
    }
    // Claiming is a step of its own; nothing may reach CUPS within it, even when the claim is
    // granted.
    EXPECT_TRUE(printSystem->calls().empty());
}

TEST_F(JobStepsTest, AClaimSendsTheRunnersUpperCaseNonce) {
    transport->script(route(jobA, "claim"), Answer::json(200, claimedOK));
    transport->script(route(jobB, "claim"), Answer::json(200, claimedOK));
    stepOf(record(jobA, JobRecord::Claiming{}));
    stepOf(record(jobB, JobRecord::Claiming{}));

    const auto claims = transport->requests();
    std::vector<std::string> nonces;
    for (const auto& request : claims)
        if (request.route.ends_with("/claim"))
            nonces.push_back(nlohmann::json::parse(request.sent.body).at("claimNonce").get<std::string>());
    ASSERT_EQ(nonces.size(), 2u);
    EXPECT_EQ(nonces[0], runner->claimNonce());
    EXPECT_EQ(nonces[1], runner->claimNonce()) << "one nonce for the runner's life";
    // A UUID in upper case, as 8-4-4-4-12 hexadecimal digits.
    ASSERT_EQ(nonces[0].size(), 36u);
    // The groups of 8, 4, 4, 4 and 12 digits put dashes at 8, 13, 18 and 23, and 32 digits with 4
    // dashes make the 36 characters.
    for (std::size_t index = 0; index < nonces[0].size(); ++index) {
        const char digit = nonces[0][index];
        if (index == 8 || index == 13 || index == 18 || index == 23) {
            EXPECT_EQ(digit, '-') << nonces[0];
        } else {
            // The cast matters because isdigit is undefined for negative char values.
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(digit)) || (digit >= 'A' && digit <= 'F')) << nonces[0];
        }
    }
}

TEST_F(JobStepsTest, AClaimRefusedAsMalformedIsRemembered) {
    transport->script(route(jobA, "claim"), Answer::refusal(400, "invalid_body", "Bad nonce"));
    stepOf(record(jobA, JobRecord::Claiming{}));
    // The runner passes over later offers of a job in this set, though it takes other dropped jobs
    // again.
    EXPECT_TRUE(runner->refusedClaims().contains(jobA));
}

TEST_F(JobStepsTest, AClaimOnceTheComputerIsNoLongerPairedDropsTheJob) {
    // The 401 ends the pairing but leaves the phase as it was. The second step finds no pairing
    // and drops the job without a request.
    transport->script(route(jobA, "claim"), Answer::refusal(401, "device_removed", "Removed by the owner."));
    EXPECT_EQ(stepOf(record(jobA, JobRecord::Claiming{})), Phase(JobRecord::Claiming{}))
        << "the removal itself is tried again";
    EXPECT_EQ(stepOf(record(jobA, JobRecord::Claiming{})), Phase(JobRecord::Dropped{}));
    EXPECT_EQ(requestsTo(jobA, "claim"), 1u) << "nothing is sent without a pairing";
}

TEST_F(JobStepsTest, AnOldJobIsDroppedUnclaimed) {
    // The limit is inclusive: at 2100 s the job is dropped before a claim is sent, at 2099 s it is
    // still claimed. The single request counted below belongs to the second step.
    EXPECT_EQ(stepOf(takenAgo(2100s, JobRecord::Claiming{})), Phase(JobRecord::Dropped{}));
    transport->script(route(jobA, "claim"), Answer::json(200, claimedOK));
    EXPECT_EQ(stepOf(takenAgo(2099s, JobRecord::Claiming{})), Phase(JobRecord::Claimed{}));
    EXPECT_EQ(requestsTo(jobA, "claim"), 1u);
}

// A claimed job: adopting, or fetching and submitting

TEST_F(JobStepsTest, AJobAlreadyInCUPSIsAdoptedFromWhenItWasTaken) {
    printSystem->onFindJob = [](const std::string&) { return std::optional<JobID>(42); };
    // At 3000 s the job is past the 2100 s limit and is adopted all the same, so the search in
    // CUPS has to come before the age check. The step does not learn when the job was really
    // submitted; receivedAt takes its place, and the ten-minute deadline counts from there.
    const JobRecord claimed = takenAgo(3000s, JobRecord::Claimed{});
    EXPECT_EQ(stepOf(claimed), Phase(JobRecord::Submitted{42, claimed.receivedAt}));
    EXPECT_EQ(printSystem->calls(), std::vector<std::string>{"findJob Front_Desk [" + std::string(jobA) + "]"});
    EXPECT_EQ(requestsTo(jobA, "pdf"), 0u) << "not downloaded again";
}

TEST_F(JobStepsTest, AnOldClaimedJobNotInCUPSIsDroppedWithoutFetchingIt) {
    // The job is not found in CUPS and has reached the 2100 s limit, so the step ends before the
    // download.
    EXPECT_EQ(stepOf(takenAgo(2100s, JobRecord::Claimed{})), Phase(JobRecord::Dropped{}));
    EXPECT_EQ(requestsTo(jobA, "pdf"), 0u);
}

TEST_F(JobStepsTest, CUPSNotAnsweringTheSearchLeavesTheJobClaimed) {
    // No answer is not the same as not found. Going on to fetch and submit here could print a
    // label that is in CUPS already.
    printSystem->onFindJob = [](const std::string&) -> std::optional<JobID> { throw CUPSUnavailable(); };
    EXPECT_EQ(stepOf(record(jobA, JobRecord::Claimed{})), Phase(JobRecord::Claimed{}));
    EXPECT_EQ(requestsTo(jobA, "pdf"), 0u);
}

TEST_F(JobStepsTest, ANamedPaperIsSubmittedUnderTheJobsTitleAndTheLabelIsRemovedAfterwards) {
    // 288 by 432 points are 4 by 6 inches, at 72 points to the inch.
    const std::string label = testing_support::samplePDF({{288, 432}});
    transport->script(route(jobA, "pdf"), Answer::json(200, label));
    EXPECT_EQ(stepOf(record(jobA, JobRecord::Claimed{})), Phase(JobRecord::Submitted{7, clock.wall()}));

    ASSERT_EQ(printSystem->submissions().size(), 1u);
    const auto submission = printSystem->submissions()[0];
    EXPECT_EQ(submission.file, spool / (std::string(jobA) + ".pdf"));
    EXPECT_EQ(submission.queue, "Front_Desk");
    EXPECT_EQ(submission.title, "Tallyport label [" + std::string(jobA) + "]");
    EXPECT_EQ(submission.bytes, label);
    // The expected options come from the same planner, so this checks what the runner hands to it.
    // The page size is nullopt because a named paper does not need it.
    auto expected = relayo::print_options::plan(PaperChoice::named("na_index-4x6_4x6in"), std::nullopt,
                                                 testing_support::FakePrintSystem::installedQueue("Front_Desk"),
                                                 "Front Desk");
    EXPECT_EQ(submission.options, std::get<relayo::PrintOptionList>(expected));
    // The search comes first, then the queue is read for the plan, and the submission is last.
    EXPECT_EQ(printSystem->calls(),
              (std::vector<std::string>{"findJob Front_Desk [" + std::string(jobA) + "]", "queue Front_Desk",
                                        "submit Front_Desk Tallyport label [" + std::string(jobA) + "]"}));
    EXPECT_EQ(testing_support::namesIn(spool), std::vector<std::string>{}) << "the label is gone";
}

TEST_F(JobStepsTest, TheLabelIsWrittenForItsOwnerOnlyAlsoIntoASpoolFolderThatWasOpen) {
    // With this mask, files and folders made with the usual default modes would be readable by
    // others: 0666 becomes 0644 and 0777 becomes 0755.
    const testing_support::ScopedUmask umask(022);
    std::filesystem::create_directory(spool);
    std::filesystem::permissions(spool, std::filesystem::perms(0755));
    transport->script(route(jobA, "pdf"), Answer::json(200, testing_support::samplePDF()));
    stepOf(record(jobA, JobRecord::Claimed{}));

    ASSERT_EQ(printSystem->submissions().size(), 1u);
    // The modes are those seen when the label was submitted, as the file is gone once the step has
    // ended.
    EXPECT_EQ(printSystem->submissions()[0].fileMode, 0600u);
    EXPECT_EQ(printSystem->submissions()[0].folderMode, 0700u);
    EXPECT_EQ(testing_support::permissions(spool), 0700u);
}

TEST_F(JobStepsTest, ANewSpoolFolderIsPrivate) {
    const testing_support::ScopedUmask umask(022);
    // Unlike in the test before, the folder does not exist, so the step has to create it with the
    // right mode.
    transport->script(route(jobA, "pdf"), Answer::json(200, testing_support::samplePDF()));
    stepOf(record(jobA, JobRecord::Claimed{}));
    ASSERT_EQ(printSystem->submissions().size(), 1u);
    EXPECT_EQ(printSystem->submissions()[0].folderMode, 0700u);
    EXPECT_EQ(printSystem->submissions()[0].fileMode, 0600u);
}

TEST_F(JobStepsTest, ATemplateSizedLabelPrintsOnACustomSizeOfItsPage) {
    transport->script(route(jobA, "pdf"), Answer::json(200, testing_support::samplePDF({{288, 432}})));
    stepOf(record(jobA, JobRecord::Claimed{}, PaperChoice::templateSize()));
    ASSERT_EQ(printSystem->submissions().size(), 1u);
    // In hundredths of a millimetre: 288 points are 4 inches or 101.6 mm, giving 10160, and 432
    // points are 6 inches or 152.4 mm, giving 15240.
    EXPECT_EQ(printSystem->submissions()[0].options.at("media"), relayo::print_options::customMediaName(10160, 15240));
}

TEST_F(JobStepsTest, ANamedPaperNeverReadsTheLabelsPageButATemplateSizeDoes) {
    // The folder has to exist before the watch is added, since inotify watches an existing path.
    std::filesystem::create_directory(spool);
    const std::string label = std::string(jobA) + ".pdf";
    // How often the label was opened while the job was submitted.
    const auto opensOfTheLabel = [&](const PaperChoice& paper) {
        // Non-blocking, so the read loop below ends once the queue is empty instead of waiting for
        // more events.
        const platform::OwnedDescriptor watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        // Closes are watched too: inotify folds an event into an unread
        // one just like it, so that two opens in a row would count once.
        EXPECT_GE(::inotify_add_watch(watch.get(), spool.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
        transport->script(route(jobA, "pdf"), Answer::json(200, testing_support::samplePDF({{288, 432}})));
        stepOf(record(jobA, JobRecord::Claimed{}, paper));
        int opens = 0;
        // The events are read in place, so the buffer needs the alignment of their type.
        alignas(inotify_event) char events[4096];
        for (ssize_t size; (size = ::read(watch.get(), events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < size;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                // Just opens of a file under the label's own name count. Events for the folder
                // itself have no name and a len of 0.
                if ((event->mask & IN_OPEN) != 0 && event->len > 0 && label == event->name) ++opens;
                // Events vary in length: len is the size of the padded name behind the fixed part.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens;
    };
    EXPECT_EQ(opensOfTheLabel(PaperChoice::named("na_index-4x6_4x6in")), 1) << "only the print system read it";
    // This paper and the printer's default need the page size, which means opening the PDF before
    // the print system does.
    EXPECT_GT(opensOfTheLabel(PaperChoice::templateSize()), 1);
    EXPECT_GT(opensOfTheLabel(PaperChoice::printerDefault()), 1);
    EXPECT_EQ(printSystem->submissions().size(), 3u);
}

TEST_F(JobStepsTest, PlanningRefusalsFailTheJobWithoutSubmittingIt) {
    struct Case {
        const char* name;
        PaperChoice paper;
        std::string label;
        bool installed;
        std::string message;
    };
    const std::vector<Case> cases{
        {"queue gone", PaperChoice::named("na_index-4x6_4x6in"), testing_support::samplePDF(), false,
         "Front Desk is no longer set up on this computer."},
        {"paper gone", PaperChoice::named("na_letter_8.5x11in"), testing_support::samplePDF(), true,
         "The paper “na_letter_8.5x11in” is no longer available on Front Desk. Choose the paper again in Tallyport."},
        {"page unreadable", PaperChoice::templateSize(), "not a PDF", true, "The label’s page size could not be read."},
    };
    for (const auto& planCase : cases) {
        SCOPED_TRACE(planCase.name);
        const bool installed = planCase.installed;
        // The flag is captured by value, as the handler stays set after this turn of the loop.
        printSystem->onQueue = [installed](const std::string& name) {
            return installed ? std::optional(testing_support::FakePrintSystem::installedQueue(name)) : std::nullopt;
        };
        transport->script(route(jobA, "pdf"), Answer::json(200, planCase.label));
        EXPECT_EQ(stepOf(record(jobA, JobRecord::Claimed{}, planCase.paper)),
                  finishedFailed(planCase.message, std::nullopt));
    }
    // The plan is made before the submission, so a refusal keeps the label from CUPS; the file is
    // removed on this path as well.
    EXPECT_TRUE(printSystem->submissions().empty());
    EXPECT_EQ(testing_support::namesIn(spool), std::vector<std::string>{});
}

TEST_F(JobStepsTest, AJobForAQueueThatIsNotInstalledIsReportedAsNoLongerSetUp) {
    // CUPS knows no jobs of a queue it does not have.
    printSystem->onQueue = [](const std::string&) { return std::optional<relayo::CUPSQueue>(); };
    transport->answerAlways(route(jobA, "pdf"), Answer::json(200, testing_support::samplePDF()));
    transport->answerAlways(route(jobA, "result"), Answer::json(200, resultOK));
    journal.save(record(jobA, JobRecord::Claimed{}));
    // The whole way from Claimed to Reported runs at the start, without a pause, since no step on
    // it has to be repeated.
    startRunner();

    const auto sent = recordOf(jobA);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->phase, Phase(JobRecord::Reported{JobResult::failed("Front Desk is no longer set up on this computer.")}));
    ASSERT_EQ(requestsTo(jobA, "result"), 1u);
    // The result is sent as flat outcome and message members, unlike the nested form in the
    // journal.
    EXPECT_EQ(nlohmann::json::parse(transport->requests(route(jobA, "result"))[0].sent.body),
              nlohmann::json({{"outcome", "failed"}, {"message", "Front Desk is no longer set up on this computer."}}));
}

TEST_F(JobStepsTest, ALabelThatCannotBeSavedFailsTheJobWithoutAskingCUPS) {
    // A plain file at this path makes saving into the folder fail with ENOTDIR, whose text ends
    // the message.
    testing_support::writeFile(spool, "a file where the spool folder should be");
    transport->script(route(jobA, "pdf"), Answer::json(200, testing_support::samplePDF()));
    EXPECT_EQ(stepOf(record(jobA, JobRecord::Claimed{})),
              finishedFailed("The label could not be saved on this computer: Not a directory", std::nullopt));
    // The search happens before the label is saved, so it is the one call; the queue is not read.
    EXPECT_EQ(printSystem->calls(), std::vector<std::string>{"findJob Front_Desk [" + std::string(jobA) + "]"});
}

TEST_F(JobStepsTest, CUPSRefusingTheJobFailsItInCUPSsWords) {
    // PrintSubmitError is a final answer, so the job fails with its text. CUPSUnavailable, in the
    // next test, says nothing about the job and leads to another try.
    printSystem->onSubmit = [](const auto&) -> JobID { throw PrintSubmitError("The printer is not accepting jobs."); };
    transport->script(route(jobA, "pdf"), Answer::json(200, testing_support::samplePDF()));
    EXPECT_EQ(stepOf(record(jobA, JobRecord::Claimed{})),
              finishedFailed("The printer is not accepting jobs.", std::nullopt));
    EXPECT_EQ(testing_support::namesIn(spool), std::vector<std::string>{});
}

TEST_F(JobStepsTest, CUPSNotAnsweringTheSubmissionIsTriedAgainWithTheLabelFetchedAnew) {
    printSystem->onSubmit = [](const auto&) -> JobID { throw CUPSUnavailable(); };
    transport->answerAlways(route(jobA, "pdf"), Answer::json(200, testing_support::samplePDF()));
    EXPECT_EQ(stepOf(record(jobA, JobRecord::Claimed{})), Phase(JobRecord::Claimed{}));
    EXPECT_EQ(testing_support::namesIn(spool), std::vector<std::string>{}) << "the label is removed all the same";

    printSystem->onSubmit = [](const auto&) { return JobID{8}; };
    EXPECT_EQ(stepOf(record(jobA, JobRecord::Claimed{})), Phase(JobRecord::Submitted{8, clock.wall()}));
    // The label was removed after the failed try, so the second one downloads it again.
    EXPECT_EQ(requestsTo(jobA, "pdf"), 2u);
}

TEST_F(JobStepsTest, ALabelTheServerNoLongerGivesIsDroppedAndOtherRefusalsAreTriedAgain) {
    // After a 500 the label may still be had later, so the phase is kept; a 404 says that the job
    // is gone, so it is dropped.
    transport->script(route(jobA, "pdf"), Answer::json(500, "oops"));
    EXPECT_EQ(stepOf(record(jobA, JobRecord::Claimed{})), Phase(JobRecord::Claimed{}));
    transport->script(route(jobA, "pdf"), Answer::refusal(404, "job_not_found"));
    EXPECT_EQ(stepOf(record(jobA, JobRecord::Claimed{})), Phase(JobRecord::Dropped{}));
    EXPECT_TRUE(printSystem->submissions().empty());
}

// Watching a submitted job

TEST_F(JobStepsTest, EachCUPSPhaseGivesItsResult) {
    const PrinterProblem outOfPaper{PrinterCondition::outOfPaper, "The printer is out of paper."};
    struct Case {
        const char* name;
        std::optional<QueuedJob> job;
        std::optional<PrinterProblem> problem;
        Phase next;
    };
    // Submitted just now, so the ten-minute deadline plays no part.
    const Phase submitted = JobRecord::Submitted{7, clock.wall()};
    // An aborted job takes its sentence from the first of these that exists: CUPS's own message,
    // the printer's problem, the general text. "Filter failed" therefore wins over being out of
    // paper. A vanished job loses its number, while the other ended jobs keep 7. Waiting, stopped
    // and printing jobs stay submitted, and a printer problem alone does not fail a waiting one.
    const std::vector<Case> cases{
        {"vanished", std::nullopt, std::nullopt,
         finishedFailed("The print system no longer has this print job. Check the printer before printing again.", std::nullopt)},
        {"completed", QueuedJob{QueuedJob::Phase::completed, std::nullopt}, std::nullopt,
         JobRecord::Finished{JobResult::done(), 7}},
        {"cancelled", QueuedJob{QueuedJob::Phase::cancelled, std::nullopt}, std::nullopt,
         finishedFailed("The print job was cancelled in the print system.", 7)},
        {"cancelled with a message", QueuedJob{QueuedJob::Phase::cancelled, "Cancelled at the printer"}, std::nullopt,
         finishedFailed("Cancelled at the printer", 7)},
        {"aborted with a message", QueuedJob{QueuedJob::Phase::aborted, "Filter failed"}, outOfPaper,
         finishedFailed("Filter failed", 7)},
        {"aborted with a problem", QueuedJob{QueuedJob::Phase::aborted, std::nullopt}, outOfPaper,
         finishedFailed("The printer is out of paper.", 7)},
        {"aborted", QueuedJob{QueuedJob::Phase::aborted, std::nullopt}, std::nullopt,
         finishedFailed("The printer driver reported an error.", 7)},
        {"waiting", QueuedJob{QueuedJob::Phase::waiting, std::nullopt}, outOfPaper, submitted},
        {"stopped", QueuedJob{QueuedJob::Phase::stopped, std::nullopt}, std::nullopt, submitted},
        {"printing", QueuedJob{QueuedJob::Phase::printing, std::nullopt}, std::nullopt, submitted},
    };
    for (const auto& watchCase : cases) {
        SCOPED_TRACE(watchCase.name);
        const auto job = watchCase.job;
        const auto problem = watchCase.problem;
        printSystem->onJob = [job](JobID) { return job; };
        printSystem->onPrinterProblem = [problem](const std::string&) { return problem; };
        EXPECT_EQ(stepOf(record(jobA, submitted)), watchCase.next);
    }
}

TEST_F(JobStepsTest, CUPSNotAnsweringLeavesTheJobSubmitted) {
    // Throwing differs from returning nullopt, which means that the job is gone and would fail it.
    printSystem->onJob = [](JobID) -> std::optional<QueuedJob> { throw CUPSUnavailable(); };
    const Phase submitted = JobRecord::Submitted{7, clock.wall()};
    EXPECT_EQ(stepOf(record(jobA, submitted)), submitted);
}

TEST_F(JobStepsTest, EachLookAtAWaitingJobTellsThePrinterConditions) {
    printSystem->onPrinterProblem = [](const std::string&) {
        return std::optional(PrinterProblem{PrinterCondition::outOfPaper, "The printer is out of paper."});
    };
    // One look is enough to note the condition as seen, although the job itself stays submitted.
    stepOf(record(jobA, JobRecord::Submitted{7, clock.wall()}));
    const auto& watches = runner->conditions().watches();
    ASSERT_TRUE(watches.contains(jobA));
    ASSERT_TRUE(watches.at(jobA).seen);
    EXPECT_EQ(watches.at(jobA).seen->first.condition, PrinterCondition::outOfPaper);
}

TEST_F(JobStepsTest, AJobThatWaitedTooLongFailsWithTheDeadlineSentence) {
    const PrinterProblem outOfPaper{PrinterCondition::outOfPaper, "The printer is out of paper."};
    struct Case {
        const char* name;
        std::chrono::milliseconds waited;
        QueuedJob::Phase phase;
        std::optional<PrinterProblem> problem;
        std::optional<std::string> failure;  // none: still submitted
    };
    const std::string tenMinutes = " The job waited 10 minutes without printing, so it was cancelled.";
    // The limit is 10 minutes or 600,000 ms: 599,999 ms is still in time. It holds for jobs that
    // do not print and for printing ones with a printer problem. A job that prints without a
    // problem goes on, even after 5,000,000 ms, more than 83 minutes.
    const std::vector<Case> cases{
        {"waiting, just in time", 599'999ms, QueuedJob::Phase::waiting, std::nullopt, std::nullopt},
        {"waiting", 600'000ms, QueuedJob::Phase::waiting, std::nullopt, "The printer didn’t start printing." + tenMinutes},
        {"stopped with a problem", 700'000ms, QueuedJob::Phase::stopped, outOfPaper,
         "The printer is out of paper." + tenMinutes},
        {"printing", 5'000'000ms, QueuedJob::Phase::printing, std::nullopt, std::nullopt},
        {"printing with a problem", 600'000ms, QueuedJob::Phase::printing, outOfPaper,
         "The printer is out of paper." + tenMinutes},
    };
    for (const auto& deadlineCase : cases) {
        SCOPED_TRACE(deadlineCase.name);
        const auto phase = deadlineCase.phase;
        const auto problem = deadlineCase.problem;
        printSystem->onJob = [phase](JobID) { return std::optional(QueuedJob{phase, std::nullopt}); };
        printSystem->onPrinterProblem = [problem](const std::string&) { return problem; };
        // The submission is dated back instead of moving the clock, so the cases do not affect one
        // another.
        const Phase submitted = JobRecord::Submitted{7, clock.wall() - deadlineCase.waited};
        const Phase next = stepOf(record(jobA, submitted));
        if (deadlineCase.failure) {
            EXPECT_EQ(next, finishedFailed(*deadlineCase.failure, 7));
        } else {
            EXPECT_EQ(next, submitted);
        }
    }
}

TEST_F(JobStepsTest, AJobPastItsDeadlineIsCancelledInCUPSBeforeItsFailureIsSent) {
    transport->answerAlways(route(jobA, "result"), Answer::json(200, resultOK));
    // False means that CUPS has not cancelled the job yet.
    printSystem->onCancel = [](JobID) { return false; };
    journal.save(record(jobA, JobRecord::Submitted{7, clock.wall()}));
    startRunner();
    // 300 looks of 2 s make the 600 s of the deadline, so the last one finishes the job and the
    // first cancel follows at once.
    for (int look = 0; look < 300; ++look) advance(2s);
    ASSERT_TRUE(std::holds_alternative<JobRecord::Finished>(recordOf(jobA)->phase));
    EXPECT_EQ(printSystem->calls("cancel").size(), 1u);
    EXPECT_EQ(requestsTo(jobA, "result"), 0u) << "not sent while CUPS may still print it";

    advance(5s);
    EXPECT_EQ(printSystem->calls("cancel").size(), 2u) << "the cancel is tried again after 5 s";
    printSystem->onCancel = [](JobID) { return true; };
    // The third try, 10 s after the first, succeeds, and the report goes out without a further
    // pause.
    advance(5s);
    ASSERT_EQ(requestsTo(jobA, "result"), 1u);
    EXPECT_EQ(nlohmann::json::parse(transport->requests(route(jobA, "result"))[0].sent.body).at("message"),
              "The printer didn’t start printing. The job waited 10 minutes without printing, so it was cancelled.");
    EXPECT_EQ(recordOf(jobA)->phase,
              Phase(JobRecord::Reported{JobResult::failed(
                  "The printer didn’t start printing. The job waited 10 minutes without printing, so it was cancelled.")}));
}

TEST_F(JobStepsTest, APrintingJobIsWatchedEveryTwoSecondsPastTheDeadline) {
    printSystem->onJob = [](JobID) { return std::optional(QueuedJob{QueuedJob::Phase::printing, std::nullopt}); };
    journal.save(record(jobA, JobRecord::Submitted{7, clock.wall()}));
    startRunner();
    // Beyond the 600 s at which a waiting job would fail.
    advance(700s);
    const std::size_t looks = printSystem->calls("job").size();
    advance(2s);
    EXPECT_EQ(printSystem->calls("job").size(), looks + 1);
    EXPECT_TRUE(std::holds_alternative<JobRecord::Submitted>(recordOf(jobA)->phase));
    EXPECT_TRUE(printSystem->calls("cancel").empty());
}

// Reporting

TEST_F(JobStepsTest, EachReportAnswerGivesItsPhase) {
    const std::string id = jobA;
    struct Case {
        const char* name;
        Answer answer;
        bool reported;
        std::vector<std::string> log;
    };
    // Reported means here that no more sending is needed, not that the server took the result. A
    // malformed result, a closed one or an unknown job would get the same refusal again, so the
    // job ends; 413 and 500 keep it in Finished for another try.
    const std::vector<Case> cases{
        {"accepted", Answer::json(200, resultOK), true, {}},
        {"malformed", Answer::refusal(400, "invalid_body", "No outcome"), true,
         {"Pelmora Relayo: the server refused the result of " + id + " as malformed (No outcome); not sending it again"}},
        {"malformed, no message", Answer::json(400, R"({"ok": false, "error": "invalid_body"})"), true,
         {"Pelmora Relayo: the server refused the result of " + id + " as malformed (no message); not sending it again"}},
        {"closed", Answer::refusal(409, "job_result_closed"), true, {}},
        {"not found", Answer::refusal(404, "job_not_found"), true, {}},
        {"too large", Answer::refusal(413, "payload_too_large"), false, {}},
        {"server failing", Answer::json(500, "oops"), false, {}},
    };
    const Phase finished = JobRecord::Finished{JobResult::done(), 7};
    for (const auto& reportCase : cases) {
        SCOPED_TRACE(reportCase.name);
        logLines.clear();
        transport->script(route(id, "result"), reportCase.answer);
        EXPECT_EQ(stepOf(record(id, finished)),
                  reportCase.reported ? Phase(JobRecord::Reported{JobResult::done()}) : finished);
        EXPECT_EQ(logLines, reportCase.log);
    }
    EXPECT_EQ(nlohmann::json::parse(transport->requests(route(id, "result"))[0].sent.body),
              nlohmann::json({{"outcome", "done"}}));
    EXPECT_TRUE(printSystem->calls().empty()) << "a job done is not cancelled";
}

TEST_F(JobStepsTest, AReportRefusedAsTooLargeIsSentAgainAfterFiveSeconds) {
    // The scripted refusal is used up by the first request; the standing answer serves the one
    // after it.
    transport->script(route(jobA, "result"), Answer::refusal(413, "payload_too_large"));
    transport->answerAlways(route(jobA, "result"), Answer::json(200, resultOK));
    journal.save(record(jobA, JobRecord::Finished{JobResult::failed("Paper jam"), std::nullopt}));
    startRunner();
    EXPECT_EQ(requestsTo(jobA, "result"), 1u);
    // No retry at 4.999 s, the second request at 5 s.
    advance(5s - 1ms);
    EXPECT_EQ(requestsTo(jobA, "result"), 1u);
    advance(1ms);
    EXPECT_EQ(requestsTo(jobA, "result"), 2u);
    EXPECT_EQ(recordOf(jobA)->phase, Phase(JobRecord::Reported{JobResult::failed("Paper jam")}));
    EXPECT_EQ(recordOf(jobA)->settledAt, clock.wall());
    EXPECT_TRUE(runner->followedJobs().empty());
}

TEST_F(JobStepsTest, AnOldFinishedJobIsMarkedReportedWithoutSending) {
    // At 2100 s the result is not sent any more, but the job still has to become settled, or the
    // runner would go on following it.
    EXPECT_EQ(stepOf(takenAgo(2100s, JobRecord::Finished{JobResult::done(), 7})),
              Phase(JobRecord::Reported{JobResult::done()}));
    // Both steps together make the one call listed below: the done job asks for no cancel, the
    // failed one does.
    EXPECT_EQ(stepOf(takenAgo(2100s, JobRecord::Finished{JobResult::failed("Paper jam"), 7})),
              Phase(JobRecord::Reported{JobResult::failed("Paper jam")}));
    EXPECT_EQ(requestsTo(jobA, "result"), 0u);
    EXPECT_EQ(printSystem->calls(), std::vector<std::string>{"cancel 7 Front_Desk"})
        << "a failed one is still cancelled in CUPS first";
}

TEST_F(JobStepsTest, AFailedJobIsNotReportedUntilCUPSHasCancelledIt) {
    printSystem->onCancel = [](JobID) { return false; };
    const Phase finished = finishedFailed("Paper jam", 7);
    // The old record stays too, so the cancel comes before the age check; otherwise an aged job
    // would be settled while CUPS could still print it.
    EXPECT_EQ(stepOf(takenAgo(2100s, finished)), finished);
    EXPECT_EQ(stepOf(record(jobA, finished)), finished);
    // A CUPS that does not answer counts like a cancel that did not succeed.
    printSystem->onCancel = [](JobID) -> bool { throw CUPSUnavailable(); };
    EXPECT_EQ(stepOf(record(jobA, finished)), finished);
    EXPECT_EQ(requestsTo(jobA, "result"), 0u);
}

TEST_F(JobStepsTest, SettledJobsDoNotMove) {
    // Settled phases come back as they are, without a claim or a call to CUPS.
    for (const Phase& settled : {Phase(JobRecord::Reported{JobResult::done()}), Phase(JobRecord::Dropped{})})
        EXPECT_EQ(stepOf(record(jobA, settled)), settled);
    EXPECT_TRUE(transport->requests(route(jobA, "claim")).empty());
    EXPECT_TRUE(printSystem->calls().empty());
}

}  // namespace
