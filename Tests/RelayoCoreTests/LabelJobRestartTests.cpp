// Label jobs across a host's restarts, and the host's commands for its job
// runner: the stand-in host, killed as a crash would end it, is started
// again on the same home (the same journal, spool and keyring service, so
// its pairing goes on) against the same store and private scheduler.

#include "Support/EventDeadline.hpp"
#include "Support/LabelJobFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testing_support::jobId;
using testing_support::okLine;
using testing_support::StandInHost;
using testing_support::StandInStore;
using testing_support::templatePaper;
using nlohmann::json;

using namespace std::chrono_literals;

const std::string labelQueue = "Label_4x6";

json namedPaper(const std::string& name) { return {{"kind", "named"}, {"name", name}}; }

class LabelJobRestartTest : public testing_support::LabelJobFixture {
protected:
    std::string jobRoute(const std::string& id, const std::string& what) const {
        return store->routePath("jobs/" + id + "/" + what);
    }

    // How many of the job's requests of that kind the store read.
    std::size_t requestsFor(const std::string& id, const std::string& what) {
        return store->requests(jobRoute(id, what)).size();
    }

    // Every job the scheduler has for the label queue, finished ones too.
    std::size_t cupsJobsOnLabelQueue() {
        std::istringstream listed(scheduler.command({"lpstat", "-W", "all", "-o", labelQueue}));
        std::size_t count = 0;
        for (std::string line; std::getline(listed, line);)
            if (!line.empty()) ++count;
        return count;
    }

    // Waits for the one document the printer is to get; a second one would
    // be the label printed twice.
    void expectOneDocumentPrinted() {
        EXPECT_EQ(scheduler.waitForDocuments(labelPrinter, 1, testing_support::eventDeadline).size(), 1u);
        EXPECT_EQ(cupsJobsOnLabelQueue(), 1u);
    }

    static json reportedDone(const std::string& id) {
        return {{"event", "job"}, {"id", id}, {"phase", "reported"}, {"result", {{"status", "done"}}}};
    }

    static json offerElement(const std::string& id, const json& paper) {
        return {{"id", id}, {"printer", {{"queue", labelQueue}, {"name", "Dispatch"}}}, {"paper", paper}};
    }

    // The position of the first line that matches, or none.
    static std::optional<std::size_t> positionOf(const StandInHost& host, const json& wanted) {
        const auto& lines = host.lines();
        const auto found = std::find(lines.begin(), lines.end(), wanted);
        if (found == lines.end()) return std::nullopt;
        return static_cast<std::size_t>(found - lines.begin());
    }
};

}  // namespace

TEST_F(LabelJobRestartTest, AJobSubmittedBeforeACrashIsWatchedByItsCUPSJobAndPrintedAndReportedOnce) {
    // Stopped, the queue keeps the job pending in CUPS when the host dies.
    scheduler.command({"cupsdisable", labelQueue});
    const std::string id = jobId(1);
    int cupsJob = 0;
    {
        auto host = startRunner();
        offer(id, templatePaper());
        cupsJob = waitForPhase(*host, id, "submitted").at("cupsJob").get<int>();
        host->kill();
    }

    auto host = restartRunner();
    scheduler.command({"cupsenable", labelQueue});
    EXPECT_EQ(waitForPhase(*host, id, "reported"), reportedDone(id));
    EXPECT_EQ(phasesOf(*host, id), (std::vector<std::string>{"finished", "reported"}));
    EXPECT_TRUE(positionOf(*host, {{"event", "job"},
                                   {"id", id},
                                   {"phase", "finished"},
                                   {"cupsJob", cupsJob},
                                   {"result", {{"status", "done"}}}}));
    expectOneDocumentPrinted();
    EXPECT_EQ(store->result(id), (json{{"outcome", "done"}}));
    EXPECT_EQ(requestsFor(id, "claim"), 1u);
    EXPECT_EQ(requestsFor(id, "pdf"), 1u);
    EXPECT_EQ(requestsFor(id, "result"), 1u);
    EXPECT_EQ(host->quit(), 0);
}

namespace {

struct ClaimedBeforeCrash {
    const char* name;
    // A CUPS job with the job's title is there when the host starts again,
    // as when a host dies between queuing the job and journaling it.
    bool queuedByHand;
};

class LabelJobClaimedRestartTest : public LabelJobRestartTest,
                                   public testing::WithParamInterface<ClaimedBeforeCrash> {};

}  // namespace

TEST_P(LabelJobClaimedRestartTest, AJobClaimedBeforeACrashIsPrintedOnceAndReportedOnce) {
    const std::string id = jobId(2);
    // The download never ends: the host dies with the claim granted and
    // nothing in CUPS.
    store->script(jobRoute(id, "pdf"), StandInStore::Answer::held());
    {
        auto host = startRunner();
        offer(id, templatePaper());
        waitForPhase(*host, id, "claimed");
        nextRequest("jobs/" + id + "/pdf");
        host->kill();
    }
    const std::string key = store->issuedKeys().back();
    EXPECT_EQ(store->claims(id), std::vector<std::string>{key});

    std::optional<int> queuedByHand;
    if (GetParam().queuedByHand) {
        const auto label = home.path() / "label.pdf";
        testing_support::writeFile(label, testing_support::fourBySixLabel);
        // "request id is Label_4x6-N (1 file(s))"
        const std::string queued =
            scheduler.command({"lp", "-d", labelQueue, "-t", "Tallyport label [" + id + "]", label.string()});
        const auto number = queued.find(labelQueue + "-");
        ASSERT_NE(number, std::string::npos) << queued;
        queuedByHand = std::stoi(queued.substr(number + labelQueue.size() + 1));
    }

    auto host = restartRunner();
    const json submitted = waitForPhase(*host, id, "submitted");
    if (queuedByHand) {
        EXPECT_EQ(submitted.at("cupsJob"), *queuedByHand);
    }
    EXPECT_EQ(waitForPhase(*host, id, "reported"), reportedDone(id));
    EXPECT_EQ(phasesOf(*host, id), (std::vector<std::string>{"submitted", "finished", "reported"}));
    expectOneDocumentPrinted();
    EXPECT_EQ(store->result(id), (json{{"outcome", "done"}}));
    // Claimed once, before the crash; a job found in CUPS is not fetched
    // again.
    EXPECT_EQ(requestsFor(id, "claim"), 1u);
    EXPECT_EQ(requestsFor(id, "pdf"), queuedByHand ? 1u : 2u);
    EXPECT_EQ(requestsFor(id, "result"), 1u);
    EXPECT_EQ(host->quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LabelJobClaimedRestartTest,
                         testing::Values(ClaimedBeforeCrash{"NothingInCUPS", false},
                                         ClaimedBeforeCrash{"QueuedInCUPSUnderItsTitle", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LabelJobRestartTest, ASecondHostOnTheSameJournalRefusesToStartAndTheFirstGoesOnPrinting) {
    auto first = startRunner();

    testing_support::ProcessOptions options{.environment = cupsEnvironment};
    options.environment["HOME"] = home.path().string();
    options.environment["XDG_STATE_HOME"] = (home.path() / ".local/state").string();
    options.environment["XDG_RUNTIME_DIR"] = (home.path() / "runtime").string();
    options.environment["DBUS_SESSION_BUS_ADDRESS"] = keyring.busAddress();
    const auto second = testing_support::runProcess(
        StandInHost::program().string(),
        {"--server", store->baseURL(), "--app-version", testing_support::appVersion, "--keyring-service", service},
        "", options);
    EXPECT_EQ(second.status, 3);
    EXPECT_EQ(second.errors, "relayo-stand-in-host: another host uses the job journal\n");
    EXPECT_EQ(second.output, "");

    const std::string id = jobId(3);
    offer(id, templatePaper());
    EXPECT_EQ(waitForPhase(*first, id, "reported"), reportedDone(id));
    expectOneDocumentPrinted();
    EXPECT_EQ(store->result(id), (json{{"outcome", "done"}}));
    EXPECT_EQ(first->quit(), 0);
}

TEST_F(LabelJobRestartTest, AJobOfferedWhileStoppedIsLeftWithTheStoreUntilResume) {
    const std::string id = jobId(4);
    // The first poll is held until the runner has stopped; its answer then
    // carries the job, and an entry this version cannot read, whose log
    // line tells that the answer was read. The store keeps offering the job.
    store->script(store->routePath("jobs"),
                  StandInStore::Answer::held(json{{"jobs", {offerElement(id, templatePaper()), 5}}}.dump()));
    offer(id, templatePaper());
    auto host = startRunner();
    const auto poll = nextRequest("jobs");
    host->send("stop");
    EXPECT_EQ(host->waitForOutcome("stop"), okLine("stop"));
    store->release(poll.id);
    host->waitFor([](const json& line) {
        return line == json{{"event", "log"},
                            {"line", "Pelmora Relayo: skipped 1 job(s) this version can't read; not printing them"}};
    });
    // Answered after the turn that read the poll's answer.
    host->send("print-log");
    EXPECT_EQ(host->waitFor([](const json& line) { return line.value("event", "") == "print-log"; }),
              (json{{"event", "print-log"}, {"entries", json::array()}}));
    EXPECT_EQ(phasesOf(*host, id), std::vector<std::string>{});
    EXPECT_EQ(store->claims(id), std::vector<std::string>{});

    host->send("resume");
    EXPECT_EQ(host->waitForOutcome("resume"), okLine("resume"));
    EXPECT_EQ(waitForPhase(*host, id, "reported"), reportedDone(id));
    EXPECT_EQ(store->claims(id).size(), 1u);
    expectOneDocumentPrinted();
    EXPECT_EQ(host->quit(), 0);
}

TEST_F(LabelJobRestartTest, FinishAnswersOnceTheJobInFlightIsReportedAndTakesNoNewJob) {
    scheduler.command({"cupsdisable", labelQueue});
    const std::string inFlight = jobId(5);
    const std::string offeredLater = jobId(6);
    auto host = startRunner();
    offer(inFlight, templatePaper());
    waitForPhase(*host, inFlight, "submitted");

    host->send("finish");
    // Other commands are answered while finish waits.
    host->send("status");
    EXPECT_EQ(host->waitForOutcome("status"), okLine("status"));
    EXPECT_EQ(positionOf(*host, okLine("finish")), std::nullopt);

    offer(offeredLater, templatePaper());
    scheduler.command({"cupsenable", labelQueue});
    EXPECT_EQ(host->waitForOutcome("finish", 30s), okLine("finish"));
    const auto reported = positionOf(*host, reportedDone(inFlight));
    ASSERT_TRUE(reported.has_value());
    EXPECT_LT(*reported, *positionOf(*host, okLine("finish")));

    EXPECT_EQ(phasesOf(*host, offeredLater), std::vector<std::string>{});
    EXPECT_EQ(store->claims(offeredLater), std::vector<std::string>{});
    expectOneDocumentPrinted();
    EXPECT_EQ(host->quit(), 0);
}

TEST_F(LabelJobRestartTest, ThePrintLogShowsTheJobsNewestFirstAndASupportLogCarriesIt) {
    const std::string printed = jobId(7);
    const std::string refused = jobId(8);
    auto host = startRunner();
    offer(printed, templatePaper());
    EXPECT_EQ(waitForPhase(*host, printed, "reported"), reportedDone(printed));
    offer(refused, namedPaper("Tabloid"));
    const std::string refusal =
        "The paper “Tabloid” is no longer available on Dispatch. Choose the paper again in Tallyport.";
    EXPECT_EQ(waitForPhase(*host, refused, "reported").at("result"),
              (json{{"status", "failed"}, {"message", refusal}}));

    host->send("print-log");
    const json entries =
        host->waitFor([](const json& line) { return line.value("event", "") == "print-log"; }).at("entries");
    json withoutTimes = entries;
    for (auto& entry : withoutTimes) {
        EXPECT_TRUE(entry.at("at").is_string());
        entry.erase("at");
    }
    EXPECT_EQ(withoutTimes, (json{{{"printerName", "Dispatch"},
                                   {"paper", "Tabloid"},
                                   {"outcome", "failed"},
                                   {"message", refusal},
                                   {"jobId", refused}},
                                  {{"printerName", "Dispatch"},
                                   {"paper", "template size"},
                                   {"outcome", "done"},
                                   {"message", nullptr},
                                   {"jobId", printed}}}));

    host->send("support-log Two labels today");
    host->waitFor([](const json& line) { return line.value("event", "") == "support-log"; });
    EXPECT_EQ(host->waitForOutcome("support-log"), okLine("support-log"));
    const auto logs = store->supportLogs();
    ASSERT_EQ(logs.size(), 1u);
    const json body = json::parse(logs[0].body);
    EXPECT_EQ(body.at("note"), "Two labels today");
    EXPECT_EQ(body.at("entries"), entries);
    EXPECT_EQ(host->quit(), 0);
}

TEST_F(LabelJobRestartTest, ForgetStopsTheRunner) {
    auto host = startRunner();
    const auto poll = nextRequest("jobs");
    host->send("forget");
    EXPECT_EQ(host->waitForOutcome("forget"), okLine("forget"));
    // Its poll is given up, and the runner's commands find no runner.
    EXPECT_TRUE(store->waitForClose(poll.id));
    host->send("stop");
    EXPECT_EQ(host->waitForOutcome("stop"), (json{{"event", "outcome"},
                                                  {"command", "stop"},
                                                  {"ok", false},
                                                  {"error", "the job runner is not running: run starts it"}}));
    EXPECT_EQ(host->quit(), 0);
}

TEST_F(LabelJobRestartTest, OnlyTheRunnersOwnFilesLeaveTheSpoolFolderTheHostNames) {
    const auto spool = home.path() / "labels";
    const std::string leftOver = jobId(9);
    const std::string id = jobId(10);
    // What a host that died while saving or submitting labels left, beside a
    // file of the person's own.
    std::filesystem::create_directories(spool);
    testing_support::writeFile(spool / "notes.txt", "keep me");
    testing_support::writeFile(spool / (leftOver + ".pdf"), testing_support::fourBySixLabel);
    testing_support::writeFile(spool / ("." + leftOver + ".pdf.a1B2c3D4e5F6"), "half");
    testing_support::writeFile(spool / (leftOver + ".pdf.txt"), "not a label");

    auto host = startRunner({"--spool", spool.string()});
    offer(id, templatePaper());
    EXPECT_EQ(waitForPhase(*host, id, "reported"), reportedDone(id));
    // The job's own label is gone too, once submitted.
    EXPECT_EQ(testing_support::namesIn(spool), (std::vector<std::string>{"notes.txt", leftOver + ".pdf.txt"}));
    EXPECT_EQ(platform::readWholeFile(spool / "notes.txt"), "keep me");
    EXPECT_EQ(host->quit(), 0);
}
