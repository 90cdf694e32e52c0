// Label jobs end to end: the stand-in host runs the job runner against the
// stand-in store and a private CUPS scheduler whose emulated printer takes
// 4 × 6 labels, in real time with short delays.

#include "Support/LabelJobFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using LabelJobTest = testing_support::LabelJobFixture;
using testing_support::jobAttribute;
using testing_support::jobId;
using testing_support::templatePaper;
using nlohmann::json;

using namespace std::chrono_literals;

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
    const auto received = scheduler.waitForDocuments(labelPrinter, 1, 20s);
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
