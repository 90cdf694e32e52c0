/*
 * Checks how a job record is built, compared, written as journal JSON and read back. Two helpers
 * describe the same job, one as a JobRecord and one as JSON, so a decoded record can be held
 * against one built directly. Decoding returns a variant that holds a record or a DecodingError,
 * which is why the tests look at the alternative before taking the value out.
 */
#include "RelayoCore/Jobs/JobRecord.hpp"

#include "Support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using relayo::DecodingError;
using relayo::JobOffer;
using relayo::JobRecord;
using relayo::JobResult;
using relayo::PaperChoice;
using nlohmann::json;
using testing_support::at;

namespace {

const std::string jobId = "vuk_0f8fad5b-d9cb-469f-a165-70867728950e";

JobRecord recordIn(JobRecord::Phase phase, std::optional<platform::Date> settledAt = std::nullopt) {
    return JobRecord(jobId, "Zebra", "Shipping desk", PaperChoice::named("4x6"), at("2025-03-01T09:30:00Z"),
                     std::move(phase), settledAt);
}

// Must describe the same job as recordIn, member for member, since a decoded record is compared
// with it as a whole. The caller gives just the phase object.
json recordJSON(const json& phase) {
    return {{"id", jobId},
            {"queue", "Zebra"},
            {"printerName", "Shipping desk"},
            {"paper", {{"named", {{"_0", "4x6"}}}}},
            {"receivedAt", "2025-03-01T09:30:00Z"},
            {"phase", phase}};
}

}  // namespace

TEST(JobRecord, ATakenOfferStartsClaiming) {
    const JobOffer offer{jobId, {"Zebra", "Shipping desk"}, PaperChoice::templateSize()};
    const JobRecord record(offer, at("2025-03-01T09:30:00Z"));
    EXPECT_EQ(record, JobRecord(jobId, "Zebra", "Shipping desk", PaperChoice::templateSize(),
                                at("2025-03-01T09:30:00Z"), JobRecord::Claiming{}));
    EXPECT_FALSE(record.isSettled());
    EXPECT_EQ(record.cupsTitle(), "Tallyport label [" + jobId + "]");
}

TEST(JobRecord, SettledResultsAndEquality) {
    EXPECT_TRUE(recordIn(JobRecord::Reported{JobResult::done()}).isSettled());
    EXPECT_TRUE(recordIn(JobRecord::Dropped{}).isSettled());
    // Finished is not settled yet: the job has a result, but the server has not been told of it.
    EXPECT_FALSE(recordIn(JobRecord::Finished{JobResult::done(), 4}).isSettled());
    EXPECT_EQ(JobRecord::resultOf(JobRecord::Finished{JobResult::failed("jam"), std::nullopt}), JobResult::failed("jam"));
    EXPECT_EQ(JobRecord::resultOf(JobRecord::Reported{JobResult::done()}), JobResult::done());
    EXPECT_EQ(JobRecord::resultOf(JobRecord::Submitted{3, at("2025-03-01T09:30:00Z")}), std::nullopt);
    // The CUPS job number and the settling time take part in equality, so a decoder that lost
    // either would fail the round trip below.
    EXPECT_NE(JobRecord::Phase(JobRecord::Finished{JobResult::done(), 4}),
              JobRecord::Phase(JobRecord::Finished{JobResult::done(), std::nullopt}));
    EXPECT_NE(recordIn(JobRecord::Claimed{}), recordIn(JobRecord::Claimed{}, at("2025-03-01T09:30:00Z")));
}

TEST(JobRecord, EveryPhaseRoundTripsThroughTheJournalFormInWholeSeconds) {
    // Both times get 0.7 s, more than half a second, so rounding to the nearest second would show:
    // 09:30:00.7 has to come back as 09:30:00, not 09:30:01.
    const auto fraction = std::chrono::microseconds(700'000);
    // The two extreme CUPS job numbers are the lowest and highest 32-bit ints. The lowest is
    // written as a subtraction because 2147483648 does not fit an int, so its negation would have
    // another type.
    const std::vector<JobRecord::Phase> phases{
        JobRecord::Claiming{},
        JobRecord::Claimed{},
        JobRecord::Submitted{-2147483647 - 1, at("2025-03-01T09:31:00Z")},
        JobRecord::Finished{JobResult::failed("Out of paper"), 2147483647},
        JobRecord::Finished{JobResult::done(), std::nullopt},
        JobRecord::Reported{JobResult::done()},
        JobRecord::Dropped{},
    };
    for (const auto& phase : phases) {
        // A settling time is set for unsettled phases too, as the journal form keeps it
        // independently of the phase.
        JobRecord record = recordIn(phase, at("2025-03-02T00:00:00Z"));
        record.receivedAt += fraction;
        *record.settledAt += fraction;
        const auto decoded = JobRecord::decode(record.journalJSON());
        ASSERT_TRUE(std::holds_alternative<JobRecord>(decoded)) << record.journalJSON();
        record.receivedAt -= fraction;
        *record.settledAt -= fraction;
        EXPECT_EQ(std::get<JobRecord>(decoded), record) << record.journalJSON();
    }
}

TEST(JobRecord, TheJournalFormOfAFinishedPhaseLeavesOutAMissingCupsJob) {
    EXPECT_EQ(recordIn(JobRecord::Finished{JobResult::done(), std::nullopt}).journalJSON()["phase"],
              json::parse(R"({"finished": {"_0": {"done": {}}}})"));
    EXPECT_EQ(recordIn(JobRecord::Submitted{7, at("2025-03-01T09:31:00Z")}).journalJSON()["phase"],
              json::parse(R"({"submitted": {"cupsJob": 7, "at": "2025-03-01T09:31:00Z"}})"));
    EXPECT_FALSE(recordIn(JobRecord::Claimed{}).journalJSON().contains("settledAt"));
}

TEST(JobRecord, ReadsNullOrMissingOptionalMembersAsAbsent) {
    // One null sits inside the phase and one at the top level; both must read like a member that
    // is not there.
    json record = recordJSON(json::parse(R"({"finished": {"_0": {"done": {}}, "cupsJob": null}})"));
    record["settledAt"] = nullptr;
    const auto decoded = JobRecord::decode(record);
    ASSERT_TRUE(std::holds_alternative<JobRecord>(decoded));
    EXPECT_EQ(std::get<JobRecord>(decoded), recordIn(JobRecord::Finished{JobResult::done(), std::nullopt}));
}

TEST(JobRecord, RecordsThatDoNotRead) {
    // Both helpers start from the same claimed record and change one member, so that member is
    // what the decoder objects to.
    const auto withMember = [](const char* name, const json& value) {
        json record = recordJSON(json::parse(R"({"claimed": {}})"));
        record[name] = value;
        return record;
    };
    auto without = [](const char* name) {
        json record = recordJSON(json::parse(R"({"claimed": {}})"));
        record.erase(name);
        return record;
    };
    // CUPS job numbers must be JSON integers that fit an int: 3.7 has a fraction, 10000000000 is
    // above 2147483647, and 1e3 is parsed as a floating-point number although it equals 1000. A
    // phase object must have exactly one known key. The id with a newline at its end catches a
    // pattern match that lets one through.
    const std::vector<json> unreadable{
        recordJSON(json::parse(R"({"claimed": {}, "dropped": {}})")),
        recordJSON(json::parse(R"({"printing": {}})")),
        recordJSON(json::parse(R"({"submitted": {"cupsJob": 7}})")),
        recordJSON(json::parse(R"({"submitted": {"cupsJob": 3.7, "at": "2025-03-01T09:31:00Z"}})")),
        recordJSON(json::parse(R"({"submitted": {"cupsJob": 10000000000, "at": "2025-03-01T09:31:00Z"}})")),
        recordJSON(json::parse(R"({"submitted": {"cupsJob": "7", "at": "2025-03-01T09:31:00Z"}})")),
        recordJSON(json::parse(R"({"finished": {"cupsJob": 7}})")),
        recordJSON(json::parse(R"({"finished": {"_0": {"done": {}}, "cupsJob": 1e3}})")),
        recordJSON(json::parse(R"({"reported": {"_0": {"sent": {}}}})")),
        recordJSON(json::parse(R"({"claimed": 1})")),
        withMember("paper", json::parse(R"({"legal": {}})")),
        withMember("receivedAt", "1 March 2025"),
        withMember("settledAt", 1740821400),
        withMember("queue", nullptr),
        without("printerName"),
        without("receivedAt"),
        // An id that is no job id would reach server routes and file names.
        withMember("id", "../../../x"),
        withMember("id", jobId + "\n"),
    };
    for (const json& record : unreadable) {
        EXPECT_TRUE(std::holds_alternative<DecodingError>(JobRecord::decode(record))) << record;
    }
}
