// Label jobs end to end: the stand-in host runs the job runner against the
// stand-in store and a private CUPS scheduler whose emulated printer takes
// 4 × 6 labels, in real time with short delays.

#include "Support/EventDeadline.hpp"
#include "Support/HostilePDFs.hpp"
#include "Support/LabelJobFixture.hpp"

#include "RelayoCore/Printing/CUPSPrintSystem.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using testing_support::jobAttribute;
using testing_support::jobId;
using testing_support::StandInHost;
using testing_support::StandInStore;
using testing_support::templatePaper;
using nlohmann::json;

using namespace std::chrono_literals;

class LabelJobTest : public testing_support::LabelJobFixture {
protected:
    // Waits until the host reports the job with this result (a failure's
    // message, or none for done), and checks that its lines end there and
    // that the store took that result, from one request.
    void expectReportedOnce(StandInHost& host, const std::string& id, const std::optional<std::string>& failure) {
        const json result = failure ? json{{"status", "failed"}, {"message", *failure}} : json{{"status", "done"}};
        EXPECT_EQ(waitForPhase(host, id, "reported"),
                  (json{{"event", "job"}, {"id", id}, {"phase", "reported"}, {"result", result}}));
        EXPECT_EQ(phasesOf(host, id).back(), "reported");
        EXPECT_EQ(store->result(id), storeResult(failure));
        EXPECT_EQ(store->requests(store->routePath("jobs/" + id + "/result")).size(), 1u);
    }

    // A result as the store's result route takes it.
    static json storeResult(const std::optional<std::string>& failure) {
        return failure ? json{{"outcome", "failed"}, {"message", *failure}} : json{{"outcome", "done"}};
    }

    // Checks that nothing of the job reached the label printer: no CUPS job on
    // its queue, no document at the printer.
    void expectNothingPrinted() {
        EXPECT_EQ(scheduler.command({"lpstat", "-W", "all", "-o", labelPrinter.queue}), "");
        EXPECT_TRUE(scheduler.waitForDocuments(labelPrinter, 1, 0ms).empty());
    }
};

}  // namespace

TEST_F(LabelJobTest, ATemplateLabelIsPrintedAtItsTrueSizeWatchedToItsEndAndReportedDone) {
    auto host = startRunner();
    const std::string id = jobId(1);
    offer(id, templatePaper());

    const json submitted = waitForPhase(*host, id, "submitted");
    const int cupsJob = submitted.at("cupsJob").get<int>();
    EXPECT_EQ(jobAttribute(cupsJob, "media"), "custom_101.6x152.4mm_101.6x152.4mm");
    EXPECT_EQ(jobAttribute(cupsJob, "print-scaling"), "none");
    EXPECT_EQ(jobAttribute(cupsJob, "job-name"), "Tallyport label [" + id + "]");

    EXPECT_EQ(waitForPhase(*host, id, "reported"),
              (json{{"event", "job"}, {"id", id}, {"phase", "reported"}, {"result", {{"status", "done"}}}}));
    EXPECT_EQ(phasesOf(*host, id), (std::vector<std::string>{"claiming", "claimed", "submitted", "finished",
                                                             "reported"}));
    EXPECT_EQ(store->result(id), (json{{"outcome", "done"}}));
    const auto received = scheduler.waitForDocuments(labelPrinter, 1, testing_support::eventDeadline);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_NE(received[0].attributes.at("IPP_MEDIA_COL").find("x-dimension=10160 y-dimension=15240"),
              std::string::npos);

    // Where a host keeps them: the journal in the state folder, the spool
    // (left empty, so removed at the next start) in the runtime folder.
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".local/state/co.pelmora.relayo/jobs.json"));
    EXPECT_EQ(testing_support::namesIn(home.path() / "runtime/co.pelmora.relayo/spool"),
              std::vector<std::string>{});
    EXPECT_EQ(host->quit(), 0);
}

// A label larger than any label is a failed download: fetched again, and
// only the label the store then gives is printed.
TEST_F(LabelJobTest, ALabelLargerThanTheLimitIsFetchedAgainAndPrintedOnce) {
    auto host = startRunner();
    const std::string id = jobId(2);
    store->script(store->routePath("jobs/" + id + "/pdf"), StandInStore::Answer::streamed((64 << 20) + 1));
    offer(id, templatePaper());

    expectReportedOnce(*host, id, std::nullopt);
    EXPECT_EQ(phasesOf(*host, id), (std::vector<std::string>{"claiming", "claimed", "submitted", "finished",
                                                             "reported"}));
    EXPECT_EQ(store->requests(store->routePath("jobs/" + id + "/pdf")).size(), 2u);
    EXPECT_EQ(scheduler.waitForDocuments(labelPrinter, 1, testing_support::eventDeadline).size(), 1u);
    EXPECT_EQ(host->quit(), 0);
}

// Labels small on disk that qpdf would take far more memory to read, with
// the reader's memory lowered to 64 MiB: each fails as a label whose page
// size cannot be read, nothing reaches the printer, and the host goes on to
// print the next.
TEST_F(LabelJobTest, HostileLabelsFailWithThePageSizeReasonAndTheHostGoesOn) {
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    cupsEnvironment["PLUMEO_PDF_READER_LIMITS"] = "64,1,60";
    auto host = startRunner();
    const std::vector<std::string> hostile{testing_support::pdfWithPagesInObjectStreamOf(256 * mebibyte),
                                           testing_support::pdfWithDirectPages(300'000)};
    for (std::size_t index = 0; index < hostile.size(); ++index) {
        const std::string id = jobId(20 + static_cast<int>(index));
        offer(id, templatePaper(), hostile[index]);
        expectReportedOnce(*host, id, "The label’s page size could not be read.");
        EXPECT_EQ(phasesOf(*host, id), (std::vector<std::string>{"claiming", "claimed", "finished", "reported"}));
    }
    expectNothingPrinted();

    const std::string id = jobId(30);
    offer(id, templatePaper());
    expectReportedOnce(*host, id, std::nullopt);
    EXPECT_EQ(scheduler.waitForDocuments(labelPrinter, 1, testing_support::eventDeadline).size(), 1u);
    EXPECT_EQ(host->quit(), 0);
}

// A copy of the host alone in a folder that every user can write in (as
// under /tmp), with readers planted beside it and in bundles beside it and
// one folder up, as another user could: the label is read by the build's
// own reader, and no planted one ever runs.
TEST_F(LabelJobTest, AReaderPlantedBesideACopyOfTheHostNeverRuns) {
    const testing_support::TemporaryFolder shared;
    const std::filesystem::path folder = shared.path() / "host";
    const std::filesystem::path ran = shared.path() / "planted-reader-ran";
    std::filesystem::create_directories(folder);
    for (const auto& beside : {folder, folder / "PelmoraPlumeo.app", shared.path() / "PelmoraPlumeo.app"}) {
        std::filesystem::create_directories(beside);
        testing_support::writeScript(beside / "pelmora-plumeo-pdf-reader", "echo ran >>'" + ran.string() + "'\n");
    }
    hostProgram = folder / StandInHost::program().filename();
    std::filesystem::copy_file(StandInHost::program(), *hostProgram);
    std::filesystem::permissions(*hostProgram, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);

    auto host = startRunner();
    const std::string id = jobId(40);
    offer(id, templatePaper());
    expectReportedOnce(*host, id, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_EQ(host->quit(), 0);
}

// A host whose reader is of another build: the label fails as one that no
// reader could read, not as a damaged label, and the reader never runs.
TEST_F(LabelJobTest, ALabelWithAReaderOfAnotherBuildSaysTheReaderCannotRun) {
    const testing_support::TemporaryFolder folder;
    const std::filesystem::path reader = folder.path() / "pelmora-plumeo-pdf-reader";
    std::filesystem::copy_file(READER_OF_ANOTHER_BUILD, reader);

    auto host = startRunner({"--pdf-reader", reader.string()});
    const std::string id = jobId(41);
    offer(id, templatePaper());
    expectReportedOnce(*host, id,
                       "The label could not be read because this app’s PDF reader is missing or can’t run. "
                       "Reinstall the app on this computer.");
    expectNothingPrinted();
    EXPECT_FALSE(std::filesystem::exists(reader.string() + ".ran"));
    EXPECT_EQ(host->quit(), 0);
}

namespace {

// A paper the label printer has, as the store offers it, and what the
// printer is to be given for it.
struct PrintedPaper {
    std::string name;
    json paper;
    // The CUPS job's "media", if it is to have one.
    std::optional<std::string> media;
    // The media size the printer gets in the job's media-col, if any.
    std::optional<std::string> mediaSize;
};

std::ostream& operator<<(std::ostream& stream, const PrintedPaper& paper) { return stream << paper.name; }

class LabelJobPaper : public LabelJobTest, public testing::WithParamInterface<PrintedPaper> {};

}  // namespace

TEST_P(LabelJobPaper, ArrivesAtThePrinterAsChosenAndIsReportedDone) {
    // The name under which CUPS lists the printer's 4 × 6 label paper.
    const auto queue = relayo::CUPSPrintSystem().queue(labelPrinter.queue);
    ASSERT_TRUE(queue.has_value());
    EXPECT_NE(std::find(queue->media.begin(), queue->media.end(),
                        relayo::CUPSQueue::Media{"na_index-4x6_4x6in", relayo::CUPSQueue::Size{10160, 15240},
                                                 std::nullopt}),
              queue->media.end());

    auto host = startRunner();
    const std::string id = jobId(2);
    offer(id, GetParam().paper);

    const int cupsJob = waitForPhase(*host, id, "submitted").at("cupsJob").get<int>();
    EXPECT_EQ(jobAttribute(cupsJob, "media"), GetParam().media);
    expectReportedOnce(*host, id, std::nullopt);

    const auto received = scheduler.waitForDocuments(labelPrinter, 1, testing_support::eventDeadline);
    ASSERT_EQ(received.size(), 1u);
    const auto& attributes = received[0].attributes;
    if (GetParam().mediaSize) {
        ASSERT_TRUE(attributes.contains("IPP_MEDIA_COL"));
        EXPECT_NE(attributes.at("IPP_MEDIA_COL").find("media-size=" + *GetParam().mediaSize), std::string::npos)
            << attributes.at("IPP_MEDIA_COL");
    } else {
        // The printer takes its own default paper.
        EXPECT_FALSE(attributes.contains("IPP_MEDIA"));
        EXPECT_FALSE(attributes.contains("IPP_MEDIA_COL"));
    }
    EXPECT_EQ(host->quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Papers, LabelJobPaper,
    testing::Values(PrintedPaper{"NamedLabelPaper", {{"kind", "named"}, {"name", "na_index-4x6_4x6in"}},
                                 "na_index-4x6_4x6in", "{x-dimension=10160 y-dimension=15240}"},
                    PrintedPaper{"PrinterDefault", nullptr, std::nullopt, std::nullopt}),
    [](const testing::TestParamInfo<PrintedPaper>& info) { return info.param.name; });

namespace {

// A job that cannot be printed as the store asks, and the sentence the
// store is to get for it.
struct RefusedJob {
    std::string name;
    json paper;
    std::string pdf;
    std::string queue;
    std::string message;
};

std::ostream& operator<<(std::ostream& stream, const RefusedJob& job) { return stream << job.name; }

class LabelJobRefused : public LabelJobTest, public testing::WithParamInterface<RefusedJob> {};

}  // namespace

TEST_P(LabelJobRefused, IsReportedFailedWithTheReasonAndNothingReachesThePrinter) {
    auto host = startRunner();
    const std::string id = jobId(3);
    offer(id, GetParam().paper, GetParam().pdf, GetParam().queue);

    // Failed before it reached CUPS, so there is no CUPS job to cancel.
    EXPECT_EQ(waitForPhase(*host, id, "finished"),
              (json{{"event", "job"},
                    {"id", id},
                    {"phase", "finished"},
                    {"result", {{"status", "failed"}, {"message", GetParam().message}}}}));
    expectReportedOnce(*host, id, GetParam().message);
    EXPECT_EQ(phasesOf(*host, id), (std::vector<std::string>{"claiming", "claimed", "finished", "reported"}));
    expectNothingPrinted();
    EXPECT_EQ(host->quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, LabelJobRefused,
    testing::Values(
        RefusedJob{"PaperTheQueueDoesNotHave",
                   {{"kind", "named"}, {"name", "iso_a5_148x210mm"}},
                   testing_support::fourBySixLabel,
                   "Label_4x6",
                   "The paper “iso_a5_148x210mm” is no longer available on Dispatch. Choose the paper again in "
                   "Tallyport."},
        RefusedJob{"TemplateBelowTheCustomSizes", templatePaper(), testing_support::samplePDF({{72, 72}}),
                   "Label_4x6", "Dispatch can’t print a 25.4 × 25.4 mm page. Choose a paper in Tallyport."},
        RefusedJob{"TemplateAboveTheCustomSizes", templatePaper(), testing_support::samplePDF({{720, 1440}}),
                   "Label_4x6", "Dispatch can’t print a 254 × 508 mm page. Choose a paper in Tallyport."},
        // Measuring it must not take the host down: its job would be
        // measured again after each restart.
        RefusedJob{"TemplateWithAPageTreeFiftyThousandLevelsDeep", templatePaper(),
                   testing_support::pdfWithPageTreeOfDepth(50'000, "/MediaBox [0 0 288 432]"), "Label_4x6",
                   "The label’s page size could not be read."},
        // CUPS answers the runner's look for an earlier submission of the job
        // with "not found" here; that must end in the sentence, not in a
        // lookup tried for ever.
        RefusedJob{"QueueNotSetUpOnThisComputer", templatePaper(), testing_support::fourBySixLabel, "Label_Gone",
                   "Dispatch is no longer set up on this computer."}),
    [](const testing::TestParamInfo<RefusedJob>& info) { return info.param.name; });

namespace {

// A state of the label printer that keeps a job from printing, how the
// scheduler is put into it, and what the store is to hear of it.
struct HeldPrinter {
    std::string name;
    std::vector<std::vector<std::string>> commands;
    std::string condition;
    std::string problem;
};

std::ostream& operator<<(std::ostream& stream, const HeldPrinter& printer) { return stream << printer.name; }

class LabelJobHeld : public LabelJobTest, public testing::WithParamInterface<HeldPrinter> {};

}  // namespace

TEST_P(LabelJobHeld, ReportsTheConditionThenFailsAtTheStartDeadlineCancelledBeforeTheStoreHears) {
    for (const auto& command : GetParam().commands) scheduler.command(command);
    // Short in place of 5 s and 10 minutes: the settle time still spans
    // several looks, and the deadline comes well after the condition was
    // sent. A deadline under a minute reads as "0 minutes".
    auto host = startRunner({"--timing", "conditionSettle=1", "--timing", "startDeadline=4"});
    const std::string id = jobId(4);
    // The store holds its answer to the result, so that the CUPS job can be
    // looked at while the store has the result and the runner waits.
    store->script(store->routePath("jobs/" + id + "/result"), StandInStore::Answer::held(R"({"ok": true})"));
    offer(id, templatePaper());

    const int cupsJob = waitForPhase(*host, id, "submitted").at("cupsJob").get<int>();
    const json condition{{"condition", GetParam().condition}};
    EXPECT_EQ(json::parse(nextRequest("jobs/" + id + "/printer-condition").body), condition);

    const std::string deadline =
        GetParam().problem + " The job waited 0 minutes without printing, so it was cancelled.";
    const auto result = nextRequest("jobs/" + id + "/result");
    EXPECT_EQ(json::parse(result.body), storeResult(deadline));
    const auto job = relayo::CUPSPrintSystem().job(cupsJob);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->phase, relayo::QueuedJob::Phase::cancelled)
        << "the CUPS job is not cancelled while the store has the result";
    store->release(result.id);

    EXPECT_EQ(waitForPhase(*host, id, "reported"),
              (json{{"event", "job"},
                    {"id", id},
                    {"phase", "reported"},
                    {"result", {{"status", "failed"}, {"message", deadline}}}}));
    EXPECT_EQ(phasesOf(*host, id), (std::vector<std::string>{"claiming", "claimed", "submitted", "finished",
                                                             "reported"}));
    EXPECT_EQ(store->requests(store->routePath("jobs/" + id + "/result")).size(), 1u);
    EXPECT_EQ(store->conditions(id), std::vector<json>{condition});
    EXPECT_TRUE(scheduler.waitForDocuments(labelPrinter, 1, 0ms).empty());
    EXPECT_EQ(host->quit(), 0);
}

// A jam is shown as the queue's state: a printer that fails a job with
// "media-jam" leaves CUPS's ipp backend racing between two of its threads,
// and when the wrong one sees the printer's job first, CUPS records the
// job as completed.
INSTANTIATE_TEST_SUITE_P(
    Printers, LabelJobHeld,
    testing::Values(
        HeldPrinter{"StoppedQueue",
                    {{"cupsdisable", "-r", "Restocking labels", "Label_4x6"}},
                    "paused",
                    "The printer is paused in the system’s printer settings."},
        HeldPrinter{"PaperJam",
                    {{"cupsdisable", "-r", "Jammed", "Label_4x6"},
                     {"lpadmin", "-p", "Label_4x6", "-o", "printer-state-reasons=media-jam-error"}},
                    "paper_jam",
                    "Paper or labels are jammed in the printer."}),
    [](const testing::TestParamInfo<HeldPrinter>& info) { return info.param.name; });
