/*
 * Checks how JSON answers about print jobs become typed values, and how paper choices and job
 * results are written to and read from a journal form. The tests build JSON with nlohmann::json,
 * mostly through the offer helper, pass it to a decoder and inspect the returned variant, which
 * holds either the value or a DecodingError. Reading is lenient for a list, where a bad element is
 * only counted, but strict for the single offer. The form of an id is tested separately from
 * decoding.
 */
#include "RelayoCore/API/JobsAPI.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using relayo::DecodingError;
using relayo::JobOffer;
using relayo::JobOffers;
using relayo::JobResult;
using relayo::PaperChoice;
using nlohmann::json;

namespace {

const std::string goodId = "vuk_0f8fad5b-d9cb-469f-a165-70867728950e";

// The paper argument goes in unchanged, so nullptr becomes a JSON null that is present under the
// key, which is not the same as a missing key.
json offer(const json& paper) {
    return {{"id", goodId}, {"printer", {{"queue", "Zebra_GK420d"}, {"name", "Shipping desk"}}}, {"paper", paper}};
}

// A failed decode is recorded without stopping the test, and the empty fallback avoids the
// exception std::get would throw on the wrong alternative.
JobOffers offersOf(const json& answer) {
    auto decoded = JobOffers::decode(answer);
    EXPECT_TRUE(std::holds_alternative<JobOffers>(decoded)) << answer;
    return std::holds_alternative<JobOffers>(decoded) ? std::get<JobOffers>(decoded) : JobOffers{};
}

}  // namespace

TEST(JobOffer, ReadsEachOfferByItselfAndCountsTheOnesThatDoNotRead) {
    EXPECT_TRUE(offersOf({{"jobs", json::array()}}).isEmpty());

    // Three elements give one offer and two unreadable: the bare 5, and the object that has an id
    // but no printer or paper.
    const JobOffers some = offersOf({{"jobs", {offer(nullptr), 5, {{"id", "x"}}}}, {"more", true}});
    // Must be fatal, since the next check indexes the first offer.
    ASSERT_EQ(some.offers.size(), 1u);
    EXPECT_EQ(some.offers[0], (JobOffer{goodId, {"Zebra_GK420d", "Shipping desk"}, PaperChoice::printerDefault()}));
    EXPECT_EQ(some.unreadable, 2u);
    EXPECT_FALSE(some.isEmpty());
    // An answer with nothing but unreadable elements still does not count as empty.
    EXPECT_FALSE(offersOf({{"jobs", {5}}}).isEmpty());
}

TEST(JobOffer, AnAnswerWithoutAJobsArrayFailsWhole) {
    // The second answer has a jobs key, but its value is an object rather than an array.
    for (const json& answer : {json::array(), json{{"jobs", {{"id", "x"}}}}, json::object(), json("jobs")}) {
        EXPECT_TRUE(std::holds_alternative<DecodingError>(JobOffers::decode(answer))) << answer;
    }
}

TEST(JobOffer, ReadsThePaperKinds) {
    struct Case {
        json paper;
        PaperChoice expected;
    };
    // The template case carries the name A4, yet the expected choice keeps no trace of it.
    const std::vector<Case> cases{
        {nullptr, PaperChoice::printerDefault()},
        {{{"kind", "named"}, {"name", "4x6"}}, PaperChoice::named("4x6")},
        {{{"kind", "template"}, {"name", "A4"}}, PaperChoice::templateSize()},
    };
    for (const auto& [paper, expected] : cases) {
        const auto decoded = JobOffer::decode(offer(paper));
        ASSERT_TRUE(std::holds_alternative<JobOffer>(decoded)) << paper;
        EXPECT_EQ(std::get<JobOffer>(decoded).paper, expected) << paper;
    }
}

TEST(JobOffer, AnOfferWithAnUnknownOrIncompletePaperDoesNotRead) {
    EXPECT_EQ(JobOffer::decode(offer({{"kind", "roll"}})), (relayo::Decoded<JobOffer>{DecodingError{"Unknown paper kind roll"}}));
    // Kinds are case-sensitive, a named paper needs its name, and a missing paper key fails
    // although an explicit null means the printer default.
    const std::vector<json> unreadable{
        offer({{"kind", "Named"}, {"name", "4x6"}}),
        offer({{"kind", "named"}}),
        offer({{"name", "4x6"}}),
        offer({{"kind", 1}}),
        offer("named"),
        {{"id", goodId}, {"printer", {{"queue", "q"}, {"name", "n"}}}},  // no "paper" at all
        {{"id", 5}, {"printer", {{"queue", "q"}, {"name", "n"}}}, {"paper", nullptr}},
        {{"id", goodId}, {"printer", {{"queue", "q"}}}, {"paper", nullptr}},
    };
    for (const json& element : unreadable) {
        EXPECT_TRUE(std::holds_alternative<DecodingError>(JobOffer::decode(element))) << element;
    }
}

// Decoding accepts any such string, so code that relies on the strict form has to call isJobId
// itself.
TEST(JobOffer, AnIdOfAnotherFormReadsButIsNoJobId) {
    json other = offer(nullptr);
    other["id"] = "../../../x";
    const auto decoded = JobOffer::decode(other);
    ASSERT_TRUE(std::holds_alternative<JobOffer>(decoded));
    EXPECT_FALSE(JobOffer::isJobId(std::get<JobOffer>(decoded).id));
}

TEST(JobOffer, AJobIdIsTheLowerCasePrefixAndExactlyThirtySixHexadecimalDigitsOrDashes) {
    const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    EXPECT_TRUE(JobOffer::isJobId("vuk_" + uuid));
    EXPECT_TRUE(JobOffer::isJobId(goodId));
    // Dashes may stand at any position; only the count of 36 and the character set matter.
    EXPECT_TRUE(JobOffer::isJobId("vuk_" + std::string(36, '-')));
    // The entries with a leading space and with a final g both have the valid total of 40
    // characters, so a length check alone would let them through.
    for (const std::string& id : {"VUK_" + uuid, "vuk_" + uuid.substr(1), "vuk_" + uuid + "0", "vuk_" + uuid + "\n",
                                  " vuk_" + uuid.substr(1), "vuk_" + uuid.substr(1) + "g", std::string("vuk_")}) {
        EXPECT_FALSE(JobOffer::isJobId(id)) << id;
    }
}

TEST(JobOffer, PaperAndResultsRoundTripThroughTheJournalForm) {
    for (const PaperChoice& paper : {PaperChoice::named("4×6 “labels”"), PaperChoice::named(""),
                                     PaperChoice::templateSize(), PaperChoice::printerDefault()}) {
        EXPECT_EQ(relayo::decodeJournalPaperChoice(relayo::journalJSON(paper)), (relayo::Decoded<PaperChoice>{paper}));
    }
    for (const JobResult& result : {JobResult::done(), JobResult::failed("The printer is out of paper.")}) {
        EXPECT_EQ(relayo::decodeJournalJobResult(relayo::journalJSON(result)), (relayo::Decoded<JobResult>{result}));
    }
    // Literal forms are pinned because a round trip would still pass if writer and reader changed
    // together.
    EXPECT_EQ(relayo::journalJSON(PaperChoice::named("A6")), json::parse(R"({"named": {"_0": "A6"}})"));
    EXPECT_EQ(relayo::journalJSON(PaperChoice::templateSize()), json::parse(R"({"templateSize": {}})"));
    EXPECT_EQ(relayo::journalJSON(JobResult::done()), json::parse(R"({"done": {}})"));
    EXPECT_EQ(relayo::journalJSON(JobResult::failed("x")), json::parse(R"({"failed": {"_0": "x"}})"));
}

TEST(JobOffer, TheJournalFormNeedsExactlyOneCase) {
    const relayo::Decoded<PaperChoice> oneExpected{DecodingError{"Invalid number of keys found, expected one."}};
    EXPECT_EQ(relayo::decodeJournalPaperChoice(json::parse(R"({"named": {"_0": "A6"}, "templateSize": {}})")),
              oneExpected);
    // Only known, case-sensitive keys are counted: Named gives zero and fails like two known keys
    // do, while the unknown keys in the next check are ignored.
    EXPECT_EQ(relayo::decodeJournalPaperChoice(json::parse(R"({"Named": {"_0": "A6"}})")), oneExpected);
    EXPECT_EQ(relayo::decodeJournalPaperChoice(json::parse(R"({"named": {"_0": "A6", "x": 1}, "other": {}})")),
              (relayo::Decoded<PaperChoice>{PaperChoice::named("A6")}));
    // Each text goes to both decoders, so it fails either for a missing or mistyped _0 or because
    // the case belongs to the other type.
    for (const char* text : {R"({"named": {}})", R"({"named": {"_0": 4}})", R"({"failed": {}})", R"([])"}) {
        EXPECT_TRUE(std::holds_alternative<DecodingError>(relayo::decodeJournalPaperChoice(json::parse(text))));
        EXPECT_TRUE(std::holds_alternative<DecodingError>(relayo::decodeJournalJobResult(json::parse(text))));
    }
}

TEST(JobOffer, LogNames) {
    EXPECT_EQ(PaperChoice::templateSize().logName(), "template size");
    // No value here differs from the empty string that an empty name yields.
    EXPECT_EQ(PaperChoice::printerDefault().logName(), std::nullopt);
    EXPECT_EQ(PaperChoice::named("").logName(), "");
    EXPECT_EQ(PaperChoice::named("4x6").logName(), "4x6");
}
