#include "RelayoCore/API/RelayoAPI.hpp"

#include "RelayoCore/API/CurlTransport.hpp"
#include "RelayoCore/API/ServerError.hpp"
#include "RelayoCore/Printers/ReportedPrinterJSON.hpp"
#include "RelayoCore/Support/SupportLogSubmission.hpp"

#include "Support/StandInStore.hpp"
#include "Support/TestSupport.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <future>

using relayo::Cancelled;
using relayo::CurlTransport;
using relayo::DeviceKey;
using relayo::HTTPRequest;
using relayo::JobOffers;
using relayo::JobResult;
using relayo::PrinterCondition;
using relayo::RelayoAPI;
using relayo::ServerError;
using relayo::TransportResult;
using testing_support::StandInStore;
using Answer = StandInStore::Answer;
using namespace std::chrono_literals;

namespace {

// The raw text comes back in the expected "Bearer" header of the keyed routes, so the two must
// change together.
const DeviceKey key{"k-7Hq2"};
// Has the shape the job routes insist on; the test of refused ids makes its bad ones by damaging
// this one.
const std::string jobId = "vuk_0f8e2c4a-5b6d-4e7f-8a9b-0c1d2e3f4a5b";

// The content type goes after the headers passed in, so a case can add its own, such as
// retry-after, without repeating it.
Answer json(int status, const std::string& body, StandInStore::Headers headers = {}) {
    headers.emplace_back("content-type", "application/json");
    return Answer(status, std::move(headers), body);
}

// The headers the route chose, as the store read them (without the two
// libcurl always writes itself).
StandInStore::Headers ownHeaders(const StandInStore::Request& request) {
    // Keeps the order of arrival, so comparing the result with a list also catches reordered,
    // repeated or surplus headers. The two names are matched in lower case only.
    StandInStore::Headers headers;
    for (const auto& [name, value] : request.headers)
        if (name != "host" && name != "content-length") headers.emplace_back(name, value);
    return headers;
}

// Runs the call, drops its result and gives back the ServerError it threw, or nothing if it
// succeeded. Other exceptions are not caught here, so a cancellation cannot pass for a server
// error.
template <typename Call>
std::optional<ServerError> serverErrorOf(Call call) {
    try {
        call();
    } catch (const ServerError& error) {
        return error;
    }
    return std::nullopt;
}

// A port where nothing listens.
class RefusingPort {
public:
    // Binds without ever calling listen, so connections to the port are refused. The zeroed
    // address asks for port 0, which lets the system pick a free one, and getsockname then reads
    // back which it was.
    RefusingPort() {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Loopback only, in network byte order like the port that is read back below.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    // The port is held only while the socket is open, so the object must outlive the requests
    // aimed at it; otherwise another process could be given the port and answer.
    ~RefusingPort() { ::close(socket_); }
    int port() const { return port_; }

private:
    int socket_ = -1;
    int port_ = 0;
};

// Gives each test a fresh store and a client pointed at it. The members are built in the order
// they are declared, and the client needs the store's address, so the store has to stay first.
class RelayoAPITest : public testing::Test {
protected:
    // The routes' paths as the store sees them, under a base with a path.
    static std::string route(const std::string& path) { return "/base/api/relayo/" + path; }

    // Every request is also checked by the store for the shape the agent
    // must give it.
    StandInStore store{StandInStore::Options{.basePath = "/base/", .appVersion = "2.3 (41)"}};
    // Shared ownership lets a test build further clients on the same transport, or start and
    // cancel a transfer on it directly.
    std::shared_ptr<CurlTransport> transport = std::make_shared<CurlTransport>();
    // The version must equal the one in the store's options, since the store checks requests
    // against it.
    RelayoAPI api{store.baseURL(), "2.3 (41)", transport};
};

// Each route as it travels, and what its answer reads as.
struct RouteCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only characters
    // that gtest accepts there.
    std::string name;
    std::function<std::string(const RelayoAPI&)> call;  // performs the route; describes what came back
    std::string method;
    // Relative to the API's root and including the query, as in "jobs?wait=25".
    std::string path;
    // Whether the request must carry the device key; if false, an authorization header makes the
    // test fail.
    bool keyed;
    // None means an empty body and no content type. Otherwise the body is compared as parsed JSON,
    // so the order of members does not matter.
    std::optional<nlohmann::json> body;
    std::string answer;
    std::string result;
};

// Flattens the offers into one line that a table row can state, for example "1 offers
// <id>@Zebra_ZD421, 1 unreadable". Entries that could not be read show up as a number only.
std::string describe(const JobOffers& offers) {
    std::string text = std::to_string(offers.offers.size()) + " offers";
    for (const auto& offer : offers.offers) text += " " + offer.id + "@" + offer.printer.queue;
    return text + ", " + std::to_string(offers.unreadable) + " unreadable";
}

// Takes the parameter through WithParamInterface because the fixture already derives from
// testing::Test; TestWithParam would bring in that base a second time.
class RelayoAPIRoutes : public RelayoAPITest, public testing::WithParamInterface<RouteCase> {};

TEST_P(RelayoAPIRoutes, SendEachRouteAsTheServiceReadsItAndReadTheAnswer) {
    const RouteCase& route = GetParam();
    // Answers are scripted by path without the query: "/base/api/relayo/jobs?wait=25" is cut to
    // "/base/api/relayo/jobs". Without a question mark, find returns npos and substr keeps the
    // whole path.
    store.script(RelayoAPITest::route(route.path).substr(0, RelayoAPITest::route(route.path).find('?')),
                 json(200, route.answer));

    EXPECT_EQ(route.call(api), route.result);

    const auto requests = store.requests();
    // One call makes one request, with no retry. This is an ASSERT because the lines below index
    // the first element.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, route.method);
    // Here the query is part of the comparison, unlike in the scripted path.
    EXPECT_EQ(requests[0].path, RelayoAPITest::route(route.path));
    // Listed in the order they are sent, with the key and then the content type added at the end
    // when the route has them.
    StandInStore::Headers headers{{"x-relayo-version", "2.3 (41)"}, {"accept", "application/json"}};
    if (route.keyed) headers.emplace_back("authorization", "Bearer k-7Hq2");
    if (route.body) headers.emplace_back("content-type", "application/json");
    EXPECT_EQ(ownHeaders(requests[0]), headers);
    if (route.body) {
        EXPECT_EQ(nlohmann::json::parse(requests[0].body), *route.body);
    } else {
        // A POST may be empty too: the heartbeat sends no body.
        EXPECT_EQ(requests[0].body, "");
    }
}

// Builds the same value on each call, so a test can report one printer and derive the expected
// body from another without sharing an object.
relayo::ReportedPrinter labelPrinter() {
    relayo::ReportedPrinter printer;
    printer.queue = "Zebra_ZD421";
    printer.name = "Zebra ZD421";
    // Sizes are in millimetres: 4 × 25.4 = 101.6 and 6 × 25.4 = 152.4.
    printer.papers = {{"na_index-4x6_4x6in", 101.6, 152.4, "4 × 6"}};
    return printer;
}

// Serves both claim rows, which send the same request and differ only in the "alreadyClaimed" of
// the answer.
std::string claimJob(const RelayoAPI& api) {
    return api.perform(api.claim(jobId, "n-1", key)) == RelayoAPI::Claim::claimed ? "claimed" : "already";
}

// Several answers hold more than the plain case. The lookup has an unknown member, which is
// ignored. The job list has an entry with a numeric id, which is counted as unreadable while the
// good one is still delivered. The PDF comes back byte for byte although it is labelled as JSON
// and is not, and a condition report succeeds even when the answer says "ok" is false.
INSTANTIATE_TEST_SUITE_P(
    EveryRoute, RelayoAPIRoutes,
    testing::Values(
        RouteCase{"LookUpPairingCode",
                  [](const RelayoAPI& api) { return api.perform(api.lookUpPairingCode("ABCD-2345")); }, "POST",
                  "pairing/lookup", false, nlohmann::json{{"code", "ABCD-2345"}},
                  R"({"storeName": "Koffie & Co", "extra": 1})", "Koffie & Co"},
        RouteCase{"RedeemPairingCode",
                  [](const RelayoAPI& api) {
                      // No key is passed, so this request must go out without an authorization
                      // header.
                      const auto pairing =
                          api.perform(api.redeemPairingCode("ABCD-2345", "Anna’s ThinkPad", std::nullopt));
                      return pairing.key.rawValue + " " + pairing.storeName;
                  },
                  "POST", "pairing/redeem", false,
                  nlohmann::json{{"code", "ABCD-2345"}, {"computerName", "Anna’s ThinkPad"}, {"appVersion", "2.3 (41)"}},
                  R"({"key": "k-new", "storeName": "Koffie & Co"})", "k-new Koffie & Co"},
        RouteCase{"RedeemReplacingAKey",
                  [](const RelayoAPI& api) {
                      // With an existing key the body has the same members as before; the key to
                      // be replaced travels only in the authorization header.
                      return api.perform(api.redeemPairingCode("ABCD-2345", "desk", key)).key.rawValue;
                  },
                  "POST", "pairing/redeem", true,
                  nlohmann::json{{"code", "ABCD-2345"}, {"computerName", "desk"}, {"appVersion", "2.3 (41)"}},
                  R"({"key": "k-new", "storeName": "S"})", "k-new"},
        RouteCase{"Heartbeat",
                  [](const RelayoAPI& api) {
                      return api.perform(api.heartbeat(key)).updateRequired ? "update" : "current";
                  },
                  "POST", "heartbeat", true, std::nullopt, R"({"updateRequired": true})", "update"},
        RouteCase{"ReportPrinters",
                  [](const RelayoAPI& api) {
                      api.perform(api.reportPrinters({labelPrinter()}, key));
                      // The route gives nothing worth describing, so the fixed word only shows
                      // that nothing was thrown.
                      return "ok";
                  },
                  "PUT", "printers", true,
                  relayo::printersBody({labelPrinter()}),
                  R"({"ok": true})", "ok"},
        RouteCase{"Jobs",
                  [](const RelayoAPI& api) { return describe(api.perform(api.jobs(key, 25))); }, "GET",
                  "jobs?wait=25", true, std::nullopt,
                  R"({"jobs": [{"id": "vuk_0f8e2c4a-5b6d-4e7f-8a9b-0c1d2e3f4a5b",
                      "printer": {"queue": "Zebra_ZD421", "name": "Zebra"}, "paper": {"kind": "template"}},
                      {"id": 7}]})",
                  "1 offers vuk_0f8e2c4a-5b6d-4e7f-8a9b-0c1d2e3f4a5b@Zebra_ZD421, 1 unreadable"},
        RouteCase{"Claim",
                  claimJob,
                  "POST", "jobs/" + jobId + "/claim", true, nlohmann::json{{"claimNonce", "n-1"}},
                  R"({"alreadyClaimed": false})", "claimed"},
        RouteCase{"ClaimedAlready",
                  claimJob,
                  "POST", "jobs/" + jobId + "/claim", true, nlohmann::json{{"claimNonce", "n-1"}},
                  R"({"alreadyClaimed": true})", "already"},
        RouteCase{"PDF", [](const RelayoAPI& api) { return api.perform(api.pdf(jobId, key)); }, "GET",
                  "jobs/" + jobId + "/pdf", true, std::nullopt, "%PDF-1.4 not JSON", "%PDF-1.4 not JSON"},
        RouteCase{"ReportDone",
                  [](const RelayoAPI& api) {
                      api.perform(api.report(JobResult::done(), jobId, key));
                      return "ok";
                  },
                  "POST", "jobs/" + jobId + "/result", true, nlohmann::json{{"outcome", "done"}},
                  R"({"ok": true})", "ok"},
        RouteCase{"ReportFailed",
                  [](const RelayoAPI& api) {
                      // Only a failed result adds a "message" member; the done case above sends
                      // the outcome alone.
                      api.perform(api.report(JobResult::failed("The printer is out of paper."), jobId, key));
                      return "ok";
                  },
                  "POST", "jobs/" + jobId + "/result", true,
                  nlohmann::json{{"outcome", "failed"}, {"message", "The printer is out of paper."}},
                  R"({"ok": true})", "ok"},
        RouteCase{"ReportACondition",
                  [](const RelayoAPI& api) {
                      // The enumerator travels as its wire code, "paper_jam".
                      api.perform(api.reportPrinterCondition(PrinterCondition::paperJam, jobId, key));
                      return "ok";
                  },
                  "POST", "jobs/" + jobId + "/printer-condition", true, nlohmann::json{{"condition", "paper_jam"}},
                  R"({"ok": false})", "ok"},
        RouteCase{"ReportNoCondition",
                  [](const RelayoAPI& api) {
                      // No condition is sent as an explicit null and not by leaving the member
                      // out, which is how an earlier condition is cleared.
                      api.perform(api.reportPrinterCondition(std::nullopt, jobId, key));
                      return "ok";
                  },
                  "POST", "jobs/" + jobId + "/printer-condition", true, nlohmann::json{{"condition", nullptr}},
                  R"({"ok": true})", "ok"}),
    [](const testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

TEST(RelayoAPIRequests, AreResolvedAgainstTheBaseAsAddressesAre) {
    const auto transport = std::make_shared<CurlTransport>();
    // Only builds a heartbeat and reads its URL; nothing is sent, so the hosts need not exist.
    const auto url = [&](const std::string& base) {
        const RelayoAPI api(base, "1", transport);
        return api.heartbeat(key).request.url;
    };
    EXPECT_EQ(url("https://relayo.example/base/"), "https://relayo.example/base/api/relayo/heartbeat");
    // Without a closing slash the last segment counts as a file name and is replaced, so "base"
    // disappears. A base meant as a folder has to end in a slash.
    EXPECT_EQ(url("https://relayo.example/base"), "https://relayo.example/api/relayo/heartbeat");
    EXPECT_EQ(url("https://relayo.example"), "https://relayo.example/api/relayo/heartbeat");
    // The query of the base is dropped, while the folders before it stay.
    EXPECT_EQ(url("https://relayo.example/a/b/?q=1"), "https://relayo.example/a/b/api/relayo/heartbeat");
    // A base without a scheme is refused on construction, before any route can be built from it.
    EXPECT_THROW(RelayoAPI("relayo.example/base/", "1", transport), std::invalid_argument);
}

TEST(RelayoAPIRequests, GiveEachRouteItsTimeLimit) {
    const RelayoAPI api("https://relayo.example/", "1", std::make_shared<CurlTransport>());
    // The poll's limit is its wait plus 20 seconds: 0 gives 20 and 25 gives 45. A limit no longer
    // than the wait would cut off a poll that the service is rightly holding.
    EXPECT_EQ(api.jobs(key, 0).request.timeout, 20s);
    EXPECT_EQ(api.jobs(key, 0).request.url, "https://relayo.example/api/relayo/jobs?wait=0");
    EXPECT_EQ(api.jobs(key, 25).request.timeout, 45s);
    EXPECT_EQ(api.lookUpPairingCode("c").request.timeout, 60s);
    EXPECT_EQ(api.redeemPairingCode("c", "n", std::nullopt).request.timeout, 60s);
    EXPECT_EQ(api.heartbeat(key).request.timeout, 15s);
    EXPECT_EQ(api.reportPrinters({}, key).request.timeout, 10s);
    EXPECT_EQ(api.claim(jobId, "n", key).request.timeout, 60s);
    // The label's PDF gets the longest limit of the routes tested here.
    EXPECT_EQ(api.pdf(jobId, key).request.timeout, 120s);
    EXPECT_EQ(api.report(JobResult::done(), jobId, key).request.timeout, 60s);
    EXPECT_EQ(api.reportPrinterCondition(std::nullopt, jobId, key).request.timeout, 60s);
}

// A job id from a damaged journal would lead a request that carries the
// key to another route ("jobs/../../../x/claim" is "x/claim").
TEST(RelayoAPIRequests, JobRoutesRefuseWhatIsNotAJobId) {
    const RelayoAPI api("https://relayo.example/base/", "1", std::make_shared<CurlTransport>());
    // Besides the path that climbs upwards, these are a trailing line break, a missing first
    // character and empty text. The last two keep the right length and prefix but put a slash or a
    // question mark in place of one character, so checking length and prefix would not be enough.
    for (const std::string& id : std::vector<std::string>{"../../../x", jobId + "\n", jobId.substr(1), "",
                                  "vuk_0f8e2c4a-5b6d-4e7f-8a9b-0c1d2e3f4a5/", "vuk_0f8e2c4a?5b6d-4e7f-8a9b-0c1d2e3f4a5b"}) {
        SCOPED_TRACE(id);
        // The exception comes while the call is built, before there is a request that could carry
        // the key anywhere.
        EXPECT_THROW(api.claim(id, "n", key), std::invalid_argument);
        EXPECT_THROW(api.pdf(id, key), std::invalid_argument);
        EXPECT_THROW(api.report(JobResult::done(), id, key), std::invalid_argument);
        EXPECT_THROW(api.reportPrinterCondition(std::nullopt, id, key), std::invalid_argument);
    }
}

// Text from CUPS or the system that is not UTF-8 still makes a body the
// service can read.
TEST_F(RelayoAPITest, TextThatIsNotUTF8IsRepairedInTheBody) {
    store.script(route("jobs/" + jobId + "/result"), json(200, R"({"ok": true})"));
    // The byte 0xE9 is "é" in Latin-1 but is not valid UTF-8 where it stands. By default
    // nlohmann's dump throws on such text, which would keep the failure from being reported at
    // all.
    api.perform(api.report(JobResult::failed("Papier \xe9puis\xe9"), jobId, key));
    const auto requests = store.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Each bad byte becomes one U+FFFD, and the text around it survives.
    EXPECT_EQ(nlohmann::json::parse(requests[0].body)["message"], "Papier \uFFFDpuis\uFFFD");
}

// Answers that are not what the route expects.
struct AnswerCase {
    std::string name;
    // Whatever the route returns is dropped; only the error, or its absence, is compared.
    std::function<void(const RelayoAPI&)> call;
    // Written without a query, since answers are scripted by path alone.
    std::string path;
    Answer answer;
    std::optional<ServerError> error;  // none: the route succeeds
};

class RelayoAPIAnswers : public RelayoAPITest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(RelayoAPIAnswers, BecomeTheServerErrorTheyMean) {
    store.script(route(GetParam().path), GetParam().answer);
    // Comparing optionals covers both sides: a row without an error fails if one is thrown, and a
    // row with one fails if the route succeeds.
    EXPECT_EQ(serverErrorOf([&] { GetParam().call(api); }), GetParam().error);
}

// Stands for an answer that arrived but does not have the route's shape, or is too long for it.
const ServerError unexpected{ServerError::UnexpectedResponse{}};

// These three are plain functions so that the table and the later tests can share them as
// callbacks.
void heartbeat(const RelayoAPI& api) { api.perform(api.heartbeat(key)); }
// An empty list is still a report, so the route can be tried without describing a printer.
void reportPrinters(const RelayoAPI& api) { api.perform(api.reportPrinters({}, key)); }
void redeem(const RelayoAPI& api) { api.perform(api.redeemPairingCode("ABCD-2345", "desk", std::nullopt)); }

// A success status is not enough: the body must be valid UTF-8 JSON with the right types, though
// 201 does as well as 200 and "ok" may be false as long as it is a boolean. Statuses 426 and 429
// are understood even with an empty body. A retry-after of "120" gives 120 seconds, while "1e30"
// is dropped and leaves the limit without a time. A redirect is reported as status 302 and not
// followed. The 409 rows are told apart by their error code.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayoAPIAnswers,
    testing::Values(
        AnswerCase{"HeartbeatEmpty", heartbeat, "heartbeat", json(200, ""), unexpected},
        AnswerCase{"HeartbeatWrongType", heartbeat, "heartbeat", json(200, R"({"updateRequired": 1})"), unexpected},
        AnswerCase{"HeartbeatNotAnObject", heartbeat, "heartbeat", json(200, "[true]"), unexpected},
        AnswerCase{"HeartbeatNotUTF8", heartbeat, "heartbeat",
                   json(200, "{\"updateRequired\": false, \"x\": \"\xff\"}"), unexpected},
        AnswerCase{"HeartbeatCreated", heartbeat, "heartbeat", json(201, R"({"updateRequired": false})"),
                   std::nullopt},
        AnswerCase{"PrintersWithoutOK", reportPrinters, "printers", json(200, "{}"), unexpected},
        AnswerCase{"PrintersOKNotATruthValue", reportPrinters, "printers", json(200, R"({"ok": "yes"})"),
                   unexpected},
        AnswerCase{"PrintersOKFalse", reportPrinters, "printers", json(200, R"({"ok": false})"), std::nullopt},
        AnswerCase{"HTMLNotFound", heartbeat, "heartbeat",
                   Answer(404, {{"content-type", "text/html"}}, "<html><body>Not Found</body></html>"),
                   ServerError{ServerError::Other{404, std::nullopt, std::nullopt}}},
        AnswerCase{"RemovedDevice", heartbeat, "heartbeat",
                   json(401, R"({"ok": false, "error": "device_removed", "message": "Removed by Anna."})"),
                   ServerError{ServerError::DeviceRemoved{"Removed by Anna."}}},
        AnswerCase{"UpdateRequired", heartbeat, "heartbeat", json(426, ""),
                   ServerError{ServerError::UpdateRequired{}}},
        AnswerCase{"RateLimited", redeem, "pairing/redeem",
                   json(429, R"({"ok": false, "error": "pairing_rate_limited"})", {{"Retry-After", "120"}}),
                   ServerError{ServerError::RateLimited{120}}},
        AnswerCase{"RetryAfterTooLarge", redeem, "pairing/redeem", json(429, "", {{"retry-after", "1e30"}}),
                   ServerError{ServerError::RateLimited{std::nullopt}}},
        AnswerCase{"ServiceDown", heartbeat, "heartbeat", Answer(503, {}, "busy"),
                   ServerError{ServerError::Other{503, std::nullopt, std::nullopt}}},
        AnswerCase{"Redirect", heartbeat, "heartbeat", Answer(302, {{"location", "https://elsewhere.example/"}}, ""),
                   ServerError{ServerError::Other{302, std::nullopt, std::nullopt}}},
        // The key goes into later requests' headers as it is.
        AnswerCase{"RedeemedKeyEmpty", redeem, "pairing/redeem", json(200, R"({"key": "", "storeName": "S"})"),
                   unexpected},
        AnswerCase{"RedeemedKeyWithASpace", redeem, "pairing/redeem",
                   json(200, R"({"key": "k 1", "storeName": "S"})"), unexpected},
        AnswerCase{"RedeemedKeyWithALineBreak", redeem, "pairing/redeem",
                   json(200, R"({"key": "k\r\nx-injected: 1", "storeName": "S"})"), unexpected},
        AnswerCase{"RedeemedKeyNotASCII", redeem, "pairing/redeem",
                   json(200, R"({"key": "ключ", "storeName": "S"})"), unexpected},
        AnswerCase{"RedeemedWithoutStoreName", redeem, "pairing/redeem", json(200, R"({"key": "k"})"), unexpected},
        AnswerCase{"JobsWithoutList", [](const RelayoAPI& api) { api.perform(api.jobs(key, 0)); }, "jobs",
                   json(200, R"({"jobs": {}})"), unexpected},
        AnswerCase{"ClaimWithoutAnswer",
                   [](const RelayoAPI& api) { api.perform(api.claim(jobId, "n", key)); }, "jobs/" + jobId + "/claim",
                   json(200, R"({"ok": true})"), unexpected},
        AnswerCase{"JobGone",
                   [](const RelayoAPI& api) { api.perform(api.claim(jobId, "n", key)); }, "jobs/" + jobId + "/claim",
                   json(409, R"({"ok": false, "error": "job_claimed_by_other_process"})"),
                   ServerError{ServerError::JobUnavailable{ServerError::Code::jobClaimedByOtherProcess}}},
        AnswerCase{"PollReplaced", [](const RelayoAPI& api) { api.perform(api.jobs(key, 0)); }, "jobs",
                   json(409, R"({"ok": false, "error": "poll_replaced"})"), ServerError{ServerError::PollReplaced{}}}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// Every code of the service passes through with its status, body and
// retry-after as they came.
TEST_F(RelayoAPITest, EveryCodeOfTheServiceReachesTheCaller) {
    // Walks the library's own list, so a code added there is tried here without touching the test.
    for (const auto code : relayo::allServerErrorCodes()) {
        const std::string body =
            R"({"ok": false, "error": ")" + std::string(relayo::rawValue(code)) + R"(", "message": "Said so."})";
        // Scripted anew in each round, because the body names the code under test.
        store.script(route("heartbeat"), json(409, body, {{"retry-after", "61"}}));
        // The expected error comes from the library's own mapping, given the same status, body and
        // header text. The test therefore shows that nothing is lost on the way, not what each
        // code maps to.
        EXPECT_EQ(serverErrorOf([&] { heartbeat(api); }), relayo::serverError(409, body, "61"))
            << relayo::rawValue(code);
    }
}

TEST_F(RelayoAPITest, AnEmptyPDFIsEmptyBytes) {
    store.script(route("jobs/" + jobId + "/pdf"), Answer(200, {{"content-type", "application/pdf"}}, ""));
    // For this route no bytes are a valid result, whereas an empty heartbeat answer is an
    // unexpected response. Judging the content is left to the caller.
    EXPECT_EQ(api.perform(api.pdf(jobId, key)), "");
}

// An answer longer than its route takes is no answer of the route's shape,
// whatever its route; its transfer ends past the route's limit, a label's
// being larger than the JSON answers'.
TEST_F(RelayoAPITest, AnEndlessAnswerIsAnUnexpectedResponseAndItsTransferEnds) {
    struct Case {
        std::string path;
        std::function<void(const RelayoAPI&)> call;
        std::uint64_t limit;
    };
    // Within this test `json` is the size limit in bytes and hides the helper function of that
    // name.
    const std::uint64_t json = HTTPRequest::defaultAnswerLimit;
    // Captured by reference in the support-log case, so it has to be declared before the table and
    // outlive it.
    const relayo::SupportLogSubmission log(relayo::UUID{0x0F, 0x8E, 0x2C, 0x4A, 0x5B, 0x6D, 0x4E, 0x7F, 0x8A, 0x9B,
                                                        0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x01},
                                           "2.3 (41)", "Debian GNU/Linux 12 (bookworm)", std::nullopt, {}, {});
    // Only the PDF row has its own limit: 64 << 20 is 67,108,864 bytes, or 64 MiB.
    const std::vector<Case> cases{
        {"pairing/lookup", [](const RelayoAPI& api) { api.perform(api.lookUpPairingCode("ABCD-2345")); }, json},
        {"pairing/redeem", redeem, json},
        {"heartbeat", heartbeat, json},
        {"printers", reportPrinters, json},
        {"jobs", [](const RelayoAPI& api) { api.perform(api.jobs(key, 0)); }, json},
        {"jobs/" + jobId + "/claim", [](const RelayoAPI& api) { api.perform(api.claim(jobId, "n", key)); }, json},
        {"jobs/" + jobId + "/pdf", [](const RelayoAPI& api) { api.perform(api.pdf(jobId, key)); },
         std::uint64_t{64} << 20},
        {"jobs/" + jobId + "/result",
         [](const RelayoAPI& api) { api.perform(api.report(JobResult::done(), jobId, key)); }, json},
        {"jobs/" + jobId + "/printer-condition",
         [](const RelayoAPI& api) { api.perform(api.reportPrinterCondition(std::nullopt, jobId, key)); }, json},
        {"support-logs", [&log](const RelayoAPI& api) { api.perform(api.sendSupportLog(log, key)); }, json},
        {"crash-reports",
         [](const RelayoAPI& api) { api.perform(api.sendCrashReport("{}\n", std::nullopt, key)); }, json},
    };
    // The store counts requests from 1 over the whole test, so the counter runs on across the
    // cases.
    int request = 0;
    for (const auto& [path, call, limit] : cases) {
        SCOPED_TRACE(path);
        // 1 << 30 bytes is 1 GiB, far above even the PDF's limit, so a client that read to the end
        // would be noticed.
        store.script(route(path), Answer::streamed(std::uint64_t{1} << 30));
        EXPECT_EQ(serverErrorOf([&] { call(api); }), unexpected);
        // The caller can have its error before the store notices the closed connection, so the
        // figures are read only once the stream has ended.
        const auto stream = store.waitForStreamEnd(++request);
        ASSERT_TRUE(stream.has_value());
        EXPECT_FALSE(stream->whole);
        // Taken up to the route's limit; beyond it, only what the
        // connection's buffers took in.
        EXPECT_GE(stream->sent, limit);
        // Allows 64 MiB for buffering. For the PDF the store must therefore have sent at least 64
        // MiB and less than 128 MiB of the 1 GiB.
        EXPECT_LT(stream->sent, limit + (std::uint64_t{64} << 20));
    }
}

TEST_F(RelayoAPITest, NoAnswerIsUnreachable) {
    // Lives until the end of the test, which keeps the port taken while the "refused" case runs.
    const RefusingPort refusing;
    // The fixture's transport is not given this store's CA file, so the TLS handshake is expected
    // to fail.
    StandInStore tlsStore(StandInStore::Security::tls);
    struct Case {
        const char* what;
        std::string base;
        // None where no HTTP answer is expected, so nothing is scripted.
        std::optional<Answer> answer;
        // Generous by default; only the "time-out" case shortens it, to 300 ms against an answer
        // held for 5 seconds.
        std::chrono::milliseconds timeout = 10s;
    };
    const std::vector<Case> cases{
        {"refused", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/base/", std::nullopt},
        {"dropped", store.origin() + "/base/", Answer::deliveredAs(Answer::Delivery::dropped)},
        {"not HTTP", store.origin() + "/base/", Answer::deliveredAs(Answer::Delivery::notHTTP)},
        {"time-out", store.origin() + "/base/", Answer::held(R"({"updateRequired": false})", 5s), 300ms},
        {"untrusted certificate", tlsStore.origin() + "/base/", std::nullopt},
        {"plain http elsewhere", "http://192.0.2.1/base/", std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        if (testCase.answer) store.script(route("heartbeat"), *testCase.answer);
        const RelayoAPI other(testCase.base, "2.3 (41)", transport);
        // A built call is a plain value, so its time limit can be changed before it is performed.
        // The name hides the helper function of the same name.
        auto heartbeat = other.heartbeat(key);
        heartbeat.request.timeout = testCase.timeout;
        // The caller gets one and the same error whether the connection, the certificate, the
        // protocol or the time limit failed.
        EXPECT_EQ(serverErrorOf([&] { other.perform(heartbeat); }), ServerError{ServerError::Unreachable{}});
    }
}

TEST(RelayoAPIOverTLS, ReachesAServiceItTrusts) {
    StandInStore store(StandInStore::Security::tls);
    // The store's origin has no path of its own, so the route starts at the root here, without the
    // "/base" used elsewhere.
    store.script("/api/relayo/heartbeat", json(200, R"({"updateRequired": false})"));
    // Handing over the store's CA file is what makes its certificate acceptable; the untrusted
    // case above differs in lacking it.
    const RelayoAPI api(store.origin(), "1.0", std::make_shared<CurlTransport>(CurlTransport::Options{store.caFile()}));
    EXPECT_EQ(api.perform(api.heartbeat(key)), RelayoAPI::Heartbeat{false});
}

// A held long poll given up: the caller learns of the cancellation, not of
// a refusal, and the service sees the connection close.
TEST_F(RelayoAPITest, CancellingAHeldPollEndsItWithTheCancellation) {
    // Held without a time, so the poll can end only through the cancellation.
    store.script(route("jobs"), Answer::held(R"({"jobs": []})"));
    const auto poll = api.jobs(key, 25);
    // The callback refers to this promise, so it must stay alive until the outcome has been
    // delivered.
    std::promise<TransportResult> result;
    const auto id = transport->start(poll.request, [&result](TransportResult outcome) {
        result.set_value(std::move(outcome));
    });
    // Without this wait the cancellation could come before the request is sent, and the store
    // would have no open connection to see closed.
    store.waitForRequest(1);
    transport->cancel(id);
    auto future = result.get_future();
    // Bounds the wait, and stops the test here if no outcome comes; the get below would otherwise
    // block for good.
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    // `answered` throws before `read` is reached, since the transfer brought a failure and no
    // response.
    EXPECT_THROW(poll.read(RelayoAPI::answered(future.get())), Cancelled);
    EXPECT_TRUE(store.waitForClose(1));
}

TEST(RelayoAPITransportFailures, OtherThanCancellingOrTooLargeAreUnreachable) {
    using relayo::TransportFailure;
    // Cancelling has its own exception type, so callers that handle server errors do not mistake
    // it for one.
    EXPECT_THROW(RelayoAPI::answered(TransportFailure{TransportFailure::Kind::cancelled, ""}), Cancelled);
    EXPECT_EQ(serverErrorOf([&] { RelayoAPI::answered(TransportFailure{TransportFailure::Kind::tooLarge, ""}); }),
              unexpected);
    // A request the transport will not send looks the same to the caller as a service that cannot
    // be reached.
    for (const auto kind : {TransportFailure::Kind::unreachable, TransportFailure::Kind::invalidRequest}) {
        EXPECT_EQ(serverErrorOf([&] { RelayoAPI::answered(TransportFailure{kind, ""}); }),
                  ServerError{ServerError::Unreachable{}});
    }
    // Whatever its status, an answer is handed back by `answered`.
    EXPECT_EQ(RelayoAPI::answered(relayo::HTTPResponse{409, {}, "x"}).status, 409);
}

// The routes against the store's own model: what one call sends is what
// the next one finds.
TEST_F(RelayoAPITest, AMachinePairsReportsItsPrintersAndTakesAJob) {
    store.addPairingCode("ABCD-2345", "Koffie & Co");
    EXPECT_EQ(api.perform(api.lookUpPairingCode("ABCD-2345")), "Koffie & Co");
    const auto pairing = api.perform(api.redeemPairingCode("ABCD-2345", "desk", std::nullopt));
    EXPECT_EQ(pairing.storeName, "Koffie & Co");
    // The key handed to the caller is the very one the store issued, and redeeming once issues
    // only one.
    EXPECT_EQ(store.issuedKeys(), std::vector<std::string>{pairing.key.rawValue});

    EXPECT_EQ(api.perform(api.heartbeat(pairing.key)), RelayoAPI::Heartbeat{false});
    // Chosen so that number and text order differ: 2.10 is newer than the client's 2.3 although
    // "2.10" sorts before "2.3" as text.
    store.setMinimumVersion("2.10");
    EXPECT_EQ(api.perform(api.heartbeat(pairing.key)), RelayoAPI::Heartbeat{true});

    api.perform(api.reportPrinters({labelPrinter()}, pairing.key));
    EXPECT_EQ(store.printers(pairing.key.rawValue), relayo::printersBody({labelPrinter()})["printers"]);

    const nlohmann::json offer{{"id", jobId},
                               {"printer", {{"queue", "Zebra_ZD421"}, {"name", "Zebra"}}},
                               {"paper", {{"kind", "named"}, {"name", "na_index-4x6_4x6in"}}}};
    store.offerJob(offer, "%PDF-1.4 label");
    // The job is offered beforehand, so the poll has something to return at once despite its wait
    // of 25 seconds.
    const auto offers = api.perform(api.jobs(pairing.key, 25));
    ASSERT_EQ(offers.offers.size(), 1u);
    EXPECT_EQ(offers.offers[0].paper, relayo::PaperChoice::named("na_index-4x6_4x6in"));

    EXPECT_EQ(api.perform(api.claim(jobId, "n-1", pairing.key)), RelayoAPI::Claim::claimed);
    // Repeating the claim with the same nonce is answered and not refused, so a claim whose answer
    // was lost can be sent again.
    EXPECT_EQ(api.perform(api.claim(jobId, "n-1", pairing.key)), RelayoAPI::Claim::alreadyClaimed);
    EXPECT_EQ(api.perform(api.pdf(jobId, pairing.key)), "%PDF-1.4 label");
    api.perform(api.reportPrinterCondition(PrinterCondition::outOfPaper, jobId, pairing.key));
    api.perform(api.reportPrinterCondition(std::nullopt, jobId, pairing.key));
    // Both reports are kept in order, with the null one recorded as a report of its own.
    EXPECT_EQ(store.conditions(jobId),
              (std::vector<nlohmann::json>{{{"condition", "out_of_paper"}}, {{"condition", nullptr}}}));
    api.perform(api.report(JobResult::done(), jobId, pairing.key));
    EXPECT_EQ(store.result(jobId), (nlohmann::json{{"outcome", "done"}}));

    // A job takes one result. Even an identical second one is refused, so a caller that repeats a
    // report must expect this error.
    EXPECT_EQ(serverErrorOf([&] { api.perform(api.report(JobResult::done(), jobId, pairing.key)); }),
              ServerError{ServerError::JobUnavailable{ServerError::Code::jobResultClosed}});
}

TEST_F(RelayoAPITest, AHeldPollIsAnsweredWithTheJobOfferedMeanwhile) {
    store.addKey(key.rawValue, "Koffie & Co");
    // The poll blocks its caller, so it runs on its own thread; launch::async rules out deferring
    // it until the result is asked for, which would leave the next line waiting.
    auto poll = std::async(std::launch::async, [&] { return api.perform(api.jobs(key, 25)); });
    // Makes sure the poll is already being held when the job is offered, which is the point of the
    // test.
    store.waitForRequest(1);
    store.offerJob({{"id", jobId}, {"printer", {{"queue", "Q"}, {"name", "Q"}}}, {"paper", nullptr}});
    // Ten seconds is less than the poll's 25, so passing shows that the offer ended the wait and
    // not its expiry.
    ASSERT_EQ(poll.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(describe(poll.get()), "1 offers " + jobId + "@Q, 0 unreadable");
}

TEST_F(RelayoAPITest, ANewerPollReplacesTheOlder) {
    store.addKey(key.rawValue, "Koffie & Co");
    auto older = std::async(std::launch::async, [&] { return api.perform(api.jobs(key, 25)); });
    // Fixes the order of the two polls; started together, either could have been the one replaced.
    store.waitForRequest(1);
    auto newer = std::async(std::launch::async, [&] { return api.perform(api.jobs(key, 0)); });
    // The exception thrown on the other thread is kept in the future and rethrown by get.
    EXPECT_EQ(serverErrorOf([&] { older.get(); }), ServerError{ServerError::PollReplaced{}});
    // With a wait of 0 and no job on offer, the newer poll comes back empty instead of being held.
    EXPECT_TRUE(newer.get().isEmpty());
}

TEST_F(RelayoAPITest, AReplacedOrRemovedKeyIsRefusedAsARemovedDevice) {
    store.addPairingCode("ABCD-2345", "Koffie & Co");
    store.addKey(key.rawValue, "Koffie & Co");
    // Redeeming a code while presenting the old key gives a new key and ends the old one, so a
    // caller must store the new key before its next request.
    const auto pairing = api.perform(api.redeemPairingCode("ABCD-2345", "desk", key));
    EXPECT_NE(pairing.key, key);
    // Being replaced carries no explanation, so the message is empty, unlike the removal below,
    // whose text reaches the caller unchanged.
    EXPECT_EQ(serverErrorOf([&] { api.perform(api.heartbeat(key)); }),
              ServerError{ServerError::DeviceRemoved{""}});

    store.removeKey(pairing.key.rawValue, "Removed by Anna.");
    EXPECT_EQ(serverErrorOf([&] { api.perform(api.heartbeat(pairing.key)); }),
              ServerError{ServerError::DeviceRemoved{"Removed by Anna."}});
}

}  // namespace
