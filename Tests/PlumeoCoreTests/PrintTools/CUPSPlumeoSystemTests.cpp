// The print system of the tools against a real, private scheduler.

#include "PlumeoCore/Conversation/Tool.hpp"
#include "PlumeoCore/PrintTools/ListPrinters.hpp"
#include "PlumeoCore/PrintTools/PlumeoSystem.hpp"
#include "PlumeoCore/PrintTools/SubmitPrint.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/OwnedDescriptor.hpp"
#include "Support/EventDeadline.hpp"
#include "Support/TestScheduler.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <thread>

using plumeo::CUPSPlumeoSystem;
using plumeo::JSONValue;
using relayo::QueuedJob;
using testing_support::TemporaryFolder;
using testing_support::TestScheduler;

namespace {

// Only Office is set up with these attributes. The papers, custom sizes and two-sided printing
// that the listing test expects must agree with them.
std::string attributeFile() {
    return *platform::readWholeFile(testing_support::supportFolder() / "emulated-printer-attributes.txt");
}

// Polls the job until it completes, is no longer known, or the deadline passes. After a timeout
// the last state read comes back, so callers must check the phase themselves. A cancelled job does
// not end the wait early.
std::optional<plumeo::SpooledJob> waitUntilEnded(CUPSPlumeoSystem& system, relayo::JobID id) {
    std::optional<plumeo::SpooledJob> job;
    for (const auto deadline = std::chrono::steady_clock::now() + testing_support::eventDeadline;
         std::chrono::steady_clock::now() < deadline;) {
        job = system.job(id);
        if (!job || job->status.phase == QueuedJob::Phase::completed) return job;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return job;
}

}  // namespace

// The tests of this suite share one scheduler with the queues Office and Plain, because it is
// started once. A test that pauses a queue or gives it a problem must undo that, or later tests
// see it. The default queue is not put back, so a test that depends on it sets it first.
class CUPSPlumeoSystemTest : public testing::Test {
protected:
    static inline std::unique_ptr<TestScheduler> scheduler;
    static inline testing_support::EmulatedPrinter office;

    static void SetUpTestSuite() {
        scheduler = std::make_unique<TestScheduler>();
        office = scheduler->addEmulatedPrinter("Office", attributeFile());
        // The description is what the tool answers as the printer's name, while Office stays the
        // queue's name.
        scheduler->command({"lpadmin", "-p", "Office", "-D", "Office printer"});
        // ippeveprinter's own defaults: one-sided, Letter and the like.
        scheduler->addEmulatedPrinter("Plain");
        // A description of nothing but white space must count as none, so that the listing falls
        // back to the queue name Plain.
        scheduler->command({"lpadmin", "-p", "Plain", "-D", "  \n"});
    }
    static void TearDownTestSuite() { scheduler.reset(); }

    // Repeated before each test, because some tests call use() on a scheduler of their own.
    void SetUp() override { scheduler->use(); }

    TemporaryFolder files;
    // Built before SetUp runs and kept when a test switches schedulers, so the tests rely on it
    // finding the current scheduler at each call.
    std::shared_ptr<CUPSPlumeoSystem> system = std::make_shared<CUPSPlumeoSystem>();
};

TEST_F(CUPSPlumeoSystemTest, ListsThePrintersAsTheToolAnswers) {
    scheduler->command({"lpadmin", "-d", "Office"});
    scheduler->command({"cupsdisable", "Plain"});
    const auto reply = plumeo::Tool::listPrinters(system).call(JSONValue::object({}), {});
    // Enabled again before the first assertion that can leave the test, so that a failure does not
    // leave the shared queue paused.
    scheduler->command({"cupsenable", "Plain"});
    ASSERT_FALSE(reply.isError) << reply.text;

    const auto answer = JSONValue::decode(reply.text);
    ASSERT_TRUE(answer);
    const auto& printers = *answer->member("printers")->array();
    // Must stop the test on a mismatch, since both elements are indexed below.
    ASSERT_EQ(printers.size(), 2u);
    // The whole object is compared, so a member added to the answer must be added here too. Sizes
    // are in millimetres: 8.5 inches times 25.4 gives 215.9, and 4 by 6 inches gives 101.6 by
    // 152.4.
    EXPECT_EQ(printers[0],
              *JSONValue::decode(
                  R"({"canPrintBothSides":true,"customSizeMm":{"height":{"max":355.6,"min":127},"width":{"max":215.9,"min":76.2}},)"
                  R"("isDefault":true,"name":"Office printer","papers":[)"
                  R"({"name":"na_index-4x6_4x6in","sizeMm":{"height":152.4,"width":101.6}},)"
                  R"({"name":"iso_a4_210x297mm","sizeMm":{"height":297,"width":210}},)"
                  R"({"name":"na_letter_8.5x11in","sizeMm":{"height":279.4,"width":215.9}}],)"
                  R"("queue":"Office","status":{"canPrintNow":true}})"));
    EXPECT_EQ(*printers[1].member("queue"), JSONValue("Plain"));
    EXPECT_EQ(*printers[1].member("name"), JSONValue("Plain"));
    EXPECT_EQ(*printers[1].member("isDefault"), JSONValue(false));
    EXPECT_EQ(*printers[1].member("canPrintBothSides"), JSONValue(false));
    EXPECT_EQ(*printers[1].member("status"),
              JSONValue::object({{"canPrintNow", false},
                                 {"problem", "The printer is paused in the system’s printer settings."}}));
}

// The one listing tells each queue's problem and two-sided printing as the
// requests for each queue on its own do, on either kind of connection.
TEST_F(CUPSPlumeoSystemTest, OneListingTellsWhatEachQueueAskedAloneTells) {
    // Each queue gets a problem of a different kind: a state reason on Office, and a pause with
    // its own message, including a non-ASCII dash, on Plain.
    scheduler->command({"lpadmin", "-p", "Office", "-o", "printer-state-reasons=media-empty-error"});
    scheduler->command({"cupsdisable", "-r", "Changing the toner – back soon", "Plain"});
    CUPSPlumeoSystem withALimit(std::chrono::seconds(30));
    const auto listed = system->listedQueues();
    const auto limited = withALimit.listedQueues();
    // The qualified name bypasses the override and runs the base class's version, which gives the
    // queue-by-queue answer that the other two are measured against.
    const auto queueByQueue = system->PlumeoSystem::listedQueues();
    scheduler->command({"cupsenable", "Plain"});
    scheduler->command({"lpadmin", "-p", "Office", "-o", "printer-state-reasons=none"});

    // The reference is checked for real content first. Otherwise three equally empty answers would
    // pass the comparisons below.
    ASSERT_TRUE(queueByQueue);
    ASSERT_EQ(queueByQueue->size(), 2u);
    EXPECT_TRUE((*queueByQueue)[0].problem);
    EXPECT_TRUE((*queueByQueue)[0].printsBothSides);
    EXPECT_TRUE((*queueByQueue)[1].problem);
    EXPECT_FALSE((*queueByQueue)[1].printsBothSides);
    EXPECT_EQ(listed, queueByQueue);
    EXPECT_EQ(limited, queueByQueue);
}

// Where the scheduler's own PPD files cannot be read, as for anyone but root
// and lp, reading a queue's PPD is a request for it; the printer list, the
// menu's and the tools', needs none.
TEST_F(CUPSPlumeoSystemTest, ListingThePrintersAsksForNoPPD) {
    TemporaryFolder unreadable;
    // With the server root at an empty folder no PPD can be read from disk, so a need for one
    // would show up as a request in the log.
    testing_support::ScopedEnvironment serverRoot("CUPS_SERVERROOT", unreadable.path().string());
    const auto log = scheduler->folder() / "log" / "error_log";
    // Remembers how long the log is now, so that only lines added by the two listings are
    // searched. A log that does not exist yet counts as empty.
    const auto before = platform::readWholeFile(log).value_or("").size();
    CUPSPlumeoSystem withALimit(std::chrono::seconds(30));
    ASSERT_TRUE(plumeo::Printer::installed(*system));
    ASSERT_TRUE(plumeo::Printer::installed(withALimit));
    const auto asked = platform::readWholeFile(log).value_or("").substr(before);
    // Matches the end of a request line for a PPD, such as GET /printers/Plain.ppd HTTP/1.1.
    EXPECT_EQ(asked.find(".ppd HTTP/"), std::string::npos) << asked;
}

TEST_F(CUPSPlumeoSystemTest, TellsTheDefaultQueueWithoutItsInstance) {
    scheduler->command({"lpadmin", "-d", "Plain"});
    EXPECT_EQ(system->defaultQueue(), "Plain");
    // The scheduler's default is still Plain, so the answer Office can only come from the
    // variable, with the instance after the slash dropped.
    testing_support::ScopedEnvironment destination("LPDEST", "Office/draft");
    EXPECT_EQ(system->defaultQueue(), "Office");
}

TEST_F(CUPSPlumeoSystemTest, WithoutADefaultQueueThereIsNone) {
    TestScheduler fresh;
    // A single queue does not become the default by being the only one; nobody has chosen it here.
    fresh.addQueueWithPPD("Only", "*PPD-Adobe: \"4.3\"\n*ModelName: \"Only\"\n");
    fresh.use();
    EXPECT_EQ(system->defaultQueue(), std::nullopt);
}

TEST_F(CUPSPlumeoSystemTest, TellsWhichQueuesPrintOnBothSides) {
    EXPECT_TRUE(system->printsBothSides("Office"));
    EXPECT_FALSE(system->printsBothSides("Plain"));
    // An unknown queue answers false like a one-sided one, not with an error.
    EXPECT_FALSE(system->printsBothSides("No_such_queue"));
}

TEST_F(CUPSPlumeoSystemTest, ReadsJobsWithTheirTitleAndCreationTime) {
    const auto file = files.path() / "invoice.pdf";
    testing_support::writeFile(file, testing_support::samplePDF());
    // Rounded down because the job's creation time has whole seconds. A job sent at 12:00:05.7 can
    // read as 12:00:05, which would be earlier than an unrounded start.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto id = system->submit(file, "Office", "invoice.pdf", {});
    const auto job = waitUntilEnded(*system, id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status.phase, QueuedJob::Phase::completed);
    EXPECT_EQ(job->title, "invoice.pdf");
    EXPECT_GE(job->created, before);
    EXPECT_LE(job->created, std::chrono::system_clock::now());

    // Cancelling a job that already ended reads it back as it is.
    const auto cancelled = system->cancel(id, "Office");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status.phase, QueuedJob::Phase::completed);
}

TEST_F(CUPSPlumeoSystemTest, CancelsAWaitingJobAndForgetsAPurgedOne) {
    // The paused queue holds the job back, so it cannot complete before it is cancelled.
    scheduler->command({"cupsdisable", "Plain"});
    const auto file = files.path() / "waiting.pdf";
    testing_support::writeFile(file, testing_support::samplePDF());
    const auto id = system->submit(file, "Plain", "waiting.pdf", {});
    const auto cancelled = system->cancel(id, "Plain");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status.phase, QueuedJob::Phase::cancelled);
    // The -x option also removes the jobs' records. After that the scheduler does not know the id,
    // and both calls answer nullopt.
    scheduler->command({"cancel", "-a", "-x", "Plain"});
    EXPECT_EQ(system->job(id), std::nullopt);
    EXPECT_EQ(system->cancel(id, "Plain"), std::nullopt);
    scheduler->command({"cupsenable", "Plain"});
}

TEST_F(CUPSPlumeoSystemTest, ASilentSchedulerIsReportedAndNotGuessed) {
    TestScheduler gone;
    gone.use();
    // Stopped only after use(), so the requests below go to a scheduler that no longer answers and
    // not to the shared one.
    gone.stopScheduler();
    EXPECT_EQ(plumeo::Tool::listPrinters(system).call(JSONValue(), {}),
              (plumeo::ToolReply{"The print system did not answer. Try again in a moment.", true}));
    EXPECT_EQ(system->installedQueues(), std::nullopt);
    EXPECT_EQ(system->printerProblem("Office"), std::nullopt);
    EXPECT_FALSE(system->printsBothSides("Office"));
    // For a job, nullopt already means that the scheduler does not know it, so silence has to be
    // told apart by an exception.
    EXPECT_THROW(system->job(1), relayo::CUPSUnavailable);
    EXPECT_THROW(system->cancel(1, "Office"), relayo::CUPSUnavailable);
}

TEST_F(CUPSPlumeoSystemTest, CUPSReadsAShrunkCopyThatNeverHadAName) {
    TemporaryFolder caches;
    testing_support::ScopedEnvironment cachesFolder{"XDG_CACHE_HOME", caches.path().string()};
    const auto source = files.path() / "letter.pdf";
    // 612 by 792 points is Letter, 215.9 mm wide. Shrunk by 0.97 it is about 209.4 mm wide and
    // fits the 210 mm of A4.
    testing_support::writeFile(source, testing_support::samplePDF({{612, 792}}));
    const platform::OwnedDescriptor opened(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened);
    const plumeo::Printer::Size a4{210, 297};
    const plumeo::PrintPlan plan{plumeo::PrintableFile{source.string()},
                                 "Office",
                                 "Office printer",
                                 plumeo::PrintPlan::Paper::listed({"iso_a4_210x297mm", a4}),
                                 plumeo::PrintPlan::Shrink{0.97, a4},
                                 false,
                                 1,
                                 1,
                                 false};

    // Waiting for no documents with no time returns what has already arrived. Office is shared, so
    // earlier tests may have printed on it.
    const size_t printedBefore = scheduler->waitForDocuments(office, 0, std::chrono::seconds(0)).size();
    const auto copies = plumeo::CopiesFolder::open();
    ASSERT_TRUE(std::holds_alternative<plumeo::CopiesFolder>(copies));
    const auto submitted = plumeo::submit(plan, *system, opened.get(), std::get<plumeo::CopiesFolder>(copies));
    // The refusal is read only when the assertion fails; with a successful submission std::get
    // would throw here.
    ASSERT_TRUE(std::holds_alternative<plumeo::SubmittedPrint>(submitted))
        << std::get<plumeo::SubmitRefusal>(submitted).reply();
    // is_empty throws for a missing folder, so this shows both that the copies' folder exists and
    // that no named file is left in it, even before the printer has the document.
    EXPECT_TRUE(std::filesystem::is_empty(caches.path() / "co.pelmora.plumeo"));
    const auto received = scheduler->waitForDocuments(office, printedBefore + 1, testing_support::eventDeadline);
    ASSERT_EQ(received.size(), printedBefore + 1);
    EXPECT_EQ(received.back().attributes.at("IPP_JOB_NAME"), "letter.pdf");
    EXPECT_GT(std::filesystem::file_size(received.back().file), 0u);
}
