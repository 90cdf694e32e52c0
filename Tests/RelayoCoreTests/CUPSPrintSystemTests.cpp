// The CUPS layer against a real, private scheduler with emulated printers.

#include "RelayoCore/CUPS/CUPSPrinters.hpp"
#include "RelayoCore/CUPS/IPP.hpp"
#include "RelayoCore/Printing/CUPSPrintSystem.hpp"
#include "RelayoCore/Printing/PrintOptions.hpp"

#include "Platform/FileSystem.hpp"
#include "Support/EventDeadline.hpp"
#include "Support/TestScheduler.hpp"

#include <cups/cups.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

using relayo::CUPSPrintSystem;
using relayo::CUPSQueue;
using relayo::CUPSUnavailable;
using relayo::PrinterCondition;
using relayo::PrintSubmitError;
using relayo::QueuedJob;
using testing_support::EmulatedPrinter;
using testing_support::TemporaryFolder;
using testing_support::TestScheduler;
namespace CUPSPrinters = relayo::CUPSPrinters;

namespace {

// PPD sizes are in points, 72 to the inch, while the tests compare hundredths of a millimetre: 288
// × 432 points is 4 × 6 inches, or 10160 × 15240. The text after each slash is the display name
// the tests expect back, and *APAirPrint is what makes the queue count as AirPrint.
const std::string labelsPPD = R"PPD(*PPD-Adobe: "4.3"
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
*PageSize A4/A4 Sheet: "<</PageSize[595.28 841.89]>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: w288h432
*PageRegion w288h432/4 × 6 Shipping Label: "<</PageSize[288 432]>>setpagedevice"
*PageRegion A4/A4 Sheet: "<</PageSize[595.28 841.89]>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: w288h432
*ImageableArea w288h432/4 × 6 Shipping Label: "0 0 288 432"
*ImageableArea A4/A4 Sheet: "18 18 577.28 823.89"
*DefaultPaperDimension: w288h432
*PaperDimension w288h432/4 × 6 Shipping Label: "288 432"
*PaperDimension A4/A4 Sheet: "595.28 841.89"
)PPD";

// Both emulated printers are built from this one text, which is why the tests expect the same
// media list for Office and Büro_100%.
std::string attributeFile() {
    return *platform::readWholeFile(testing_support::supportFolder() / "emulated-printer-attributes.txt");
}

// The file lives in the test's own temporary folder, so equal names in different tests do not
// collide. The content is the same sample PDF each time; the name is what varies.
std::string writePDF(const TemporaryFolder& folder, const std::string& name) {
    const auto file = folder.path() / name;
    testing_support::writeFile(file, testing_support::samplePDF());
    return file;
}

// Reads the job until it reaches the phase or time runs out.
std::optional<QueuedJob> waitForPhase(CUPSPrintSystem& cups, relayo::JobID id, QueuedJob::Phase phase) {
    std::optional<QueuedJob> job;
    // The steady clock keeps the deadline right even if the wall clock is set while a test waits.
    for (const auto deadline = std::chrono::steady_clock::now() + testing_support::eventDeadline;
         std::chrono::steady_clock::now() < deadline;) {
        job = cups.job(id);
        // An absent job ends the wait as well and comes back as nullopt, since polling further
        // could not bring it to the phase.
        if (!job || job->phase == phase) return job;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Out of time: the last state read is returned, so the caller's comparison shows the phase the
    // job was stuck in.
    return job;
}

// The result points into the given vector, so it is valid while that vector lives unchanged. Names
// are compared byte for byte, and nullptr means no such queue.
const CUPSQueue* named(const std::vector<CUPSQueue>& queues, const std::string& name) {
    for (const auto& queue : queues) {
        if (queue.name == name) return &queue;
    }
    return nullptr;
}

}  // namespace

// One scheduler serves the whole suite, so queues, jobs and received documents carry over from
// test to test. A test that pauses a queue or sets its state reasons must put it back before it
// ends, or later tests see the change.
class CUPSScheduler : public testing::Test {
protected:
    // Held by pointer so that the scheduler starts in SetUpTestSuite and ends in
    // TearDownTestSuite, not during static initialisation and exit.
    static inline std::unique_ptr<TestScheduler> scheduler;
    static inline EmulatedPrinter office;
    static inline EmulatedPrinter frontDesk;

    // The scheduler must exist before printers are added, and each queue must exist before lpadmin
    // sets its description with -D.
    static void SetUpTestSuite() {
        scheduler = std::make_unique<TestScheduler>();
        office = scheduler->addEmulatedPrinter("Office", attributeFile());
        // A name with characters that must be escaped in every address.
        frontDesk = scheduler->addEmulatedPrinter("Büro_100%", attributeFile());
        // The surrounding spaces and the newline are there on purpose: the listing test expects
        // the description back untrimmed.
        scheduler->command({"lpadmin", "-p", "Büro_100%", "-D", "  Front desk printer\n"});
        scheduler->addQueueWithPPD("Labels", labelsPPD);
        scheduler->command({"lpadmin", "-p", "Labels", "-D", "Label printer"});
    }
    static void TearDownTestSuite() { scheduler.reset(); }

    // Chosen anew before each test because some tests point CUPS at a scheduler of their own,
    // which is gone once they return.
    void SetUp() override { scheduler->use(); }

    TemporaryFolder files;
    // Built with the fixture, before SetUp runs and before a test calls use() on another
    // scheduler. The tests therefore rely on each call asking the scheduler in use at that moment.
    CUPSPrintSystem cups;
};

TEST_F(CUPSScheduler, ListsQueuesWithTheirMediaAndCustomSizes) {
    const auto queues = CUPSPrinters::installedQueues();
    ASSERT_TRUE(queues);
    // Office, Büro_100% and Labels, all added in SetUpTestSuite.
    ASSERT_EQ(queues->size(), 3u);

    const CUPSQueue* officeQueue = named(*queues, "Office");
    ASSERT_NE(officeQueue, nullptr);
    // Sizes are hundredths of a millimetre: 8.5 × 11 inches is 215.9 × 279.4 mm, hence 21590 ×
    // 27940. The vectors are compared element by element, so the order of the media counts too.
    const std::vector<CUPSQueue::Media> officeMedia{
        {"na_index-4x6_4x6in", CUPSQueue::Size{10160, 15240}, std::nullopt},
        {"iso_a4_210x297mm", CUPSQueue::Size{21000, 29700}, std::nullopt},
        {"na_letter_8.5x11in", CUPSQueue::Size{21590, 27940}, std::nullopt},
    };
    EXPECT_EQ(officeQueue->media, officeMedia);
    // The range runs from 3 to 8.5 inches in width (7620 to 21590) and from 5 to 14 inches in
    // height (12700 to 35560).
    EXPECT_EQ(officeQueue->customSizes, (CUPSQueue::SizeRange{{7620, 21590}, {12700, 35560}}));
    EXPECT_FALSE(officeQueue->isAirPrint);
    EXPECT_TRUE(officeQueue->makeAndModel);

    const CUPSQueue* frontDeskQueue = named(*queues, "Büro_100%");
    ASSERT_NE(frontDeskQueue, nullptr);
    EXPECT_EQ(frontDeskQueue->info, "  Front desk printer\n");
    EXPECT_EQ(frontDeskQueue->media, officeMedia);
}

TEST_F(CUPSScheduler, ReadsAirPrintAndDisplayNamesFromThePPD) {
    const auto queues = CUPSPrinters::installedQueues();
    ASSERT_TRUE(queues);
    const CUPSQueue* labels = named(*queues, "Labels");
    ASSERT_NE(labels, nullptr);
    EXPECT_TRUE(labels->isAirPrint);
    EXPECT_EQ(labels->info, "Label printer");
    EXPECT_EQ(labels->makeAndModel, "Acme Label 4");
    // The check in the loop runs only for a medium of the label's size. Without this flag, a list
    // lacking that size would pass with nothing checked.
    bool sawLabel = false;
    for (const auto& media : labels->media) {
        if (media.size == CUPSQueue::Size{10160, 15240}) {
            EXPECT_EQ(media.displayName, "4 × 6 Shipping Label") << media.name;
            sawLabel = true;
        }
    }
    EXPECT_TRUE(sawLabel);
}

TEST_F(CUPSScheduler, AsksTheSchedulerForAPPDItCannotRead) {
    // Without the scheduler's folder, the file cannot be read here and the
    // scheduler's own copy is used.
    testing_support::ScopedEnvironment serverRoot("CUPS_SERVERROOT", (files.path() / "nothing").string());
    // Read while the changed environment is in force; the guard lasts until the end of the test.
    const auto ppd = relayo::PPD::read("Labels");
    ASSERT_TRUE(ppd);
    EXPECT_TRUE(ppd->isAirPrint);
    // The lookup goes by size, not name: 595.28 × 841.89 points come to 21000 × 29700 once rounded
    // to hundredths of a millimetre.
    EXPECT_EQ(ppd->paperName({21000, 29700}), "A4 Sheet");
    // A queue that does not exist gives nullopt rather than an exception.
    EXPECT_EQ(relayo::PPD::read("No such queue"), std::nullopt);
}

TEST_F(CUPSScheduler, ASchedulerWithoutPrintersGivesAnEmptyList) {
    TestScheduler empty;
    empty.use();
    const auto queues = CUPSPrinters::installedQueues();
    // An empty list and nullopt mean different things: the scheduler answered and has no printers,
    // or it could not be reached at all.
    ASSERT_TRUE(queues);
    EXPECT_TRUE(queues->empty());
    EXPECT_EQ(cups.queue("Office"), std::nullopt);
}

TEST_F(CUPSScheduler, SubmitsAPDFWithItsOptions) {
    const auto id = cups.submit(writePDF(files, "report.pdf"), "Office", "report.pdf",
                                {{"copies", "2"}, {"sides", "two-sided-long-edge"}, {"media", "iso_a4_210x297mm"}});
    EXPECT_GT(id, 0);

    // The result holds everything Office has received in this suite, not just this test's
    // document. Expecting exactly one relies on no earlier test having printed there, which holds
    // in the order the tests are defined.
    const auto received = scheduler->waitForDocuments(office, 1, testing_support::eventDeadline);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(platform::readWholeFile(received[0].file)->substr(0, 5), "%PDF-");
    const auto& attributes = received[0].attributes;
    EXPECT_EQ(attributes.at("IPP_COPIES"), "2");
    EXPECT_EQ(attributes.at("IPP_SIDES"), "two-sided-long-edge");
    // The medium was chosen by name, yet the printer gets it as dimensions: A4 is 210 × 297 mm, so
    // 21000 × 29700.
    EXPECT_NE(attributes.at("IPP_MEDIA_COL").find("x-dimension=21000 y-dimension=29700"), std::string::npos);
    EXPECT_EQ(attributes.at("IPP_JOB_NAME"), "report.pdf");

    // The printer having the file does not mean the scheduler has closed the job yet, so the phase
    // is waited for rather than read once.
    EXPECT_EQ(waitForPhase(cups, id, QueuedJob::Phase::completed), (QueuedJob{QueuedJob::Phase::completed, {}}));
    // The job was named "report.pdf" and is found as "report", without the extension. Case and
    // queue must both match, as the next two lines show.
    EXPECT_EQ(cups.findJob("Office", "report"), id);
    EXPECT_EQ(cups.findJob("Office", "REPORT"), std::nullopt);
    EXPECT_EQ(cups.findJob("Labels", "report"), std::nullopt);
    // A job that already ended counts as ended when cancelled.
    EXPECT_TRUE(cups.cancel(id, "Office"));
}

// A bare percent sign would start an escape sequence in an address, and ü is not ASCII.
// Submitting, reading, finding and looking up the queue each have to cope with such a name.
TEST_F(CUPSScheduler, PrintsToAQueueWhoseNameNeedsEscaping) {
    const auto id = cups.submit(writePDF(files, "été.pdf"), "Büro_100%", "été.pdf", {});
    const auto received = scheduler->waitForDocuments(frontDesk, 1, testing_support::eventDeadline);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].attributes.at("IPP_JOB_NAME"), "été.pdf");
    EXPECT_TRUE(cups.job(id));
    EXPECT_EQ(cups.findJob("Büro_100%", "été"), id);
    EXPECT_EQ(cups.printerProblem("Büro_100%"), std::nullopt);
    ASSERT_TRUE(cups.queue("Büro_100%"));
}

TEST_F(CUPSScheduler, AStoppedQueueKeepsJobsWaitingUntilCancelled) {
    // cupsdisable stops the queue from printing but not from accepting jobs, so the submission
    // below succeeds and the job waits. The reason given here does not appear in the expected
    // message, which is a fixed sentence.
    scheduler->command({"cupsdisable", "-r", "Paused by the test", "Office"});
    EXPECT_EQ(cups.printerProblem("Office"),
              (relayo::PrinterProblem{PrinterCondition::paused,
                                      "The printer is paused in the system’s printer settings."}));

    const auto id = cups.submit(writePDF(files, "waiting.pdf"), "Office", "waiting.pdf", {});
    EXPECT_EQ(cups.job(id)->phase, QueuedJob::Phase::waiting);
    EXPECT_TRUE(cups.cancel(id, "Office"));
    EXPECT_EQ(cups.job(id)->phase, QueuedJob::Phase::cancelled);
    // Cancelling keeps the job in the history, so it is still found by its title; compare the
    // purged job below.
    EXPECT_EQ(cups.findJob("Office", "waiting"), id);
    // Office is shared, so it must be printing again before a later test waits for its documents.
    scheduler->command({"cupsenable", "Office"});
    EXPECT_EQ(cups.printerProblem("Office"), std::nullopt);
}

TEST_F(CUPSScheduler, TellsPrinterProblemsFromStateReasons) {
    // Two reasons at once: the empty tray is reported and the toner warning is not. The next step
    // shows that the warning alone is no problem.
    scheduler->command({"lpadmin", "-p", "Labels", "-o", "printer-state-reasons=media-empty-error,toner-low-warning"});
    EXPECT_EQ(cups.printerProblem("Labels"),
              (relayo::PrinterProblem{PrinterCondition::outOfPaper, "The printer is out of paper or labels."}));
    scheduler->command({"lpadmin", "-p", "Labels", "-o", "printer-state-reasons=toner-low-warning"});
    EXPECT_EQ(cups.printerProblem("Labels"), std::nullopt);
    // Clears the reasons on the shared queue for the tests that follow.
    scheduler->command({"lpadmin", "-p", "Labels", "-o", "printer-state-reasons=none"});
    EXPECT_EQ(cups.printerProblem("No such queue"), std::nullopt);
}

TEST_F(CUPSScheduler, APurgedJobIsAbsentAndCountsAsCancelled) {
    // With the queue stopped, the job cannot print before it is purged.
    scheduler->command({"cupsdisable", "Office"});
    const auto id = cups.submit(writePDF(files, "purged.pdf"), "Office", "purged.pdf", {});
    // Purging the queue's jobs takes them out of the job history too.
    scheduler->command({"cancel", "-a", "-x", "Office"});
    EXPECT_EQ(cups.job(id), std::nullopt);
    // The job is gone, which is what cancelling was meant to achieve, so the answer is true. An id
    // that was never given out reads as absent in the same way.
    EXPECT_TRUE(cups.cancel(id, "Office"));
    EXPECT_EQ(cups.job(987654), std::nullopt);
    scheduler->command({"cupsenable", "Office"});
}

TEST_F(CUPSScheduler, RefusedSubmissionsCarryTheSchedulersWords) {
    try {
        cups.submit(writePDF(files, "nowhere.pdf"), "No_such_queue", "nowhere.pdf", {});
        FAIL() << "the job was queued";
    } catch (const PrintSubmitError& error) {
        EXPECT_FALSE(error.message.empty());
        // The generic sentence would mean that the scheduler's own explanation had been lost on
        // the way.
        EXPECT_NE(error.message, "The print system could not queue the job.");
    }
    // Office exists and accepts jobs, so the missing file is the sole cause of this refusal.
    EXPECT_THROW(cups.submit(files.path() / "missing.pdf", "Office", "missing.pdf", {}), PrintSubmitError);
}

TEST_F(CUPSScheduler, LooksUpOneQueue) {
    const auto queue = cups.queue("Office");
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue->name, "Office");
    // Lookup is case-sensitive: "office" is not "Office".
    EXPECT_EQ(cups.queue("office"), std::nullopt);
}

TEST_F(CUPSScheduler, AQueueThatDoesNotExistHasNoJobs) {
    // CUPS answers "not found" here, which is no sign of a silent scheduler.
    EXPECT_EQ(cups.findJob("No_such_queue", "label"), std::nullopt);
    EXPECT_EQ(cups.queue("No_such_queue"), std::nullopt);
}

TEST_F(CUPSScheduler, PrintsALabelAtItsTrueSizeOnACustomPaper) {
    const auto label = files.path() / "label.pdf";
    // 288 × 432 points, the page size of a 4 × 6 inch label.
    testing_support::writeFile(label, testing_support::samplePDF({{288, 432}}));
    const auto planned = relayo::print_options::plan(relayo::PaperChoice::templateSize(), relayo::pdfPageSize(label),
                                                     cups.queue("Office"), "Office printer");
    // The plan is either an option list or some other outcome. Stopping here keeps std::get below
    // from throwing on the wrong alternative.
    ASSERT_TRUE(std::holds_alternative<relayo::PrintOptionList>(planned));
    // Asking for zero documents with no waiting time gives what Office has received so far. It
    // must be counted before submitting, or the new document could be included.
    const size_t before = scheduler->waitForDocuments(office, 0, std::chrono::milliseconds(0)).size();
    const auto id = cups.submit(label, "Office", "label.pdf", std::get<relayo::PrintOptionList>(planned));

    // The scheduler keeps the job's options; the filters act on the scaling
    // ones, and the paper goes on to the printer.
    namespace IPP = relayo::IPP;
    IPP::Message request = IPP::englishRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr,
                 IPP::uri("/jobs/%s", std::to_string(id)).c_str());
    IPP::request(request.get(), {"media", "print-scaling", "fit-to-page"});
    // cupsDoRequest frees the request it is given, so ownership is released here; otherwise the
    // message would be deleted twice.
    IPP::Message job(cupsDoRequest(CUPS_HTTP_DEFAULT, request.release(), "/"));
    ASSERT_TRUE(job);
    // 288 points ÷ 72 × 25.4 gives 101.6 mm, and 432 points give 152.4 mm. The custom name carries
    // the size at its end.
    EXPECT_EQ(IPP::firstString(ippFindAttribute(job.get(), "media", IPP_TAG_ZERO)),
              "custom_101.6x152.4mm_101.6x152.4mm");
    EXPECT_EQ(IPP::firstString(ippFindAttribute(job.get(), "print-scaling", IPP_TAG_ZERO)), "none");

    const auto received = scheduler->waitForDocuments(office, before + 1, testing_support::eventDeadline);
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_NE(received.back().attributes.at("IPP_MEDIA_COL").find("x-dimension=10160 y-dimension=15240"),
              std::string::npos);
}

TEST_F(CUPSScheduler, ASchedulerThatIsGoneIsUnavailableAtOnce) {
    TestScheduler gone;
    // The queue is added while the scheduler still runs, so the failures below come from the
    // silence and not from a missing queue.
    gone.addQueueWithPPD("Labels", labelsPPD);
    gone.use();
    gone.stopScheduler();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CUPSPrinters::installedQueues(), std::nullopt);
    EXPECT_THROW(cups.queue("Labels"), CUPSUnavailable);
    EXPECT_THROW(cups.job(1), CUPSUnavailable);
    EXPECT_THROW(cups.findJob("Labels", "x"), CUPSUnavailable);
    EXPECT_THROW(cups.cancel(1, "Labels"), CUPSUnavailable);
    EXPECT_THROW(cups.submit(writePDF(files, "gone.pdf"), "Labels", "gone.pdf", {}), CUPSUnavailable);
    // Unlike the calls above, this one does not throw: an unreachable scheduler is not reported as
    // a fault of the printer.
    EXPECT_EQ(cups.printerProblem("Labels"), std::nullopt);
    // One limit for all seven calls together, so a single call that sat out a long network timeout
    // would fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
