#include "RelayoCore/API/CurlTransport.hpp"

#include "Support/StandInStore.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>

// The stand-in store's own model of the agent API, driven with raw requests:
// what it answers, what it keeps, and that it refuses requests the agent
// must never send. The API client's tests rely on it.

using nlohmann::json;
using relayo::CurlTransport;
using relayo::HTTPRequest;
using relayo::HTTPResponse;
using relayo::TransportFailure;
using relayo::TransportResult;
using testing_support::StandInStore;
using namespace std::chrono_literals;

namespace {

// Both the fixture's store and its requests use this value. The store refuses a request that
// states another version, so the two must stay equal.
const std::string appVersion = "1.4 (77)";
const std::string jobId = "vuk_0f8e2c1a-5b7d-4e3f-9a6c-1d2e3f4a5b6c";

// The store hands an offer out as it was queued, so tests compare the polled list with this same
// object.
json offerOf(const std::string& id) {
    return {{"id", id}, {"printer", {{"queue", "Label_4x6"}, {"name", "Dispatch"}}}, {"paper", {{"kind", "template"}}}};
}

// Fields without a value are written as null and not left out: the store refuses a paper that
// lacks displayName. The paper is 4 by 6 inches, which at 25.4 mm to the inch gives 101.6 by
// 152.4.
json printerList() {
    return json::array({{{"queue", "Label_4x6"},
                         {"name", "Dispatch"},
                         {"state", "online"},
                         {"airPrint", false},
                         {"papers", json::array({{{"name", "oe_4x6-label_4x6in"},
                                                  {"widthMm", 101.6},
                                                  {"heightMm", 152.4},
                                                  {"displayName", nullptr}}})},
                         {"customSize", nullptr},
                         {"driver", "Zebra ZPL"}}});
}

// A transport failure is recorded as a test failure and an empty response is returned, so the test
// runs on and its later checks fail as well instead of an exception ending it.
HTTPResponse responseOf(const TransportResult& result) {
    if (const auto* failure = std::get_if<TransportFailure>(&result)) {
        ADD_FAILURE() << "no answer: " << failure->message;
        return {};
    }
    return std::get<HTTPResponse>(result);
}

// With exceptions turned off, a body that is not JSON becomes a discarded value. That equals none
// of the expected objects, so the comparison fails in the ordinary way.
json bodyOf(const HTTPResponse& response) { return json::parse(response.body, nullptr, false); }

// Bodies are compared whole, so this fits only refusals without a message. Those with one are
// written out where they are expected.
json refusalBody(const std::string& code) { return {{"ok", false}, {"error", code}}; }

// Works on its own copy, so the caller's request keeps the header. Names must match exactly, and
// every header of that name goes.
HTTPRequest withoutHeader(HTTPRequest request, const std::string& name) {
    std::erase_if(request.headers, [&](const relayo::HTTPHeader& header) { return header.name == name; });
    return request;
}

// Removes the old header before adding the new one, so that exactly one of that name is sent. The
// new one goes to the end of the list.
HTTPRequest withHeader(HTTPRequest request, const std::string& name, const std::string& value) {
    request = withoutHeader(std::move(request), name);
    request.headers.push_back({name, value});
    return request;
}

// A request sent and answered later, on the transport's thread.
struct Pending {
    // Must stay declared before the future, because members are initialised in order of
    // declaration and the future is taken from this promise.
    std::promise<TransportResult> promise;
    std::future<TransportResult> future = promise.get_future();

    // The callback keeps a pointer to this object, which must therefore neither move nor be
    // destroyed before the answer arrives. It may run only once, since setting a promise a second
    // time throws.
    relayo::Transport::Completion completion() {
        return [this](TransportResult outcome) { promise.set_value(std::move(outcome)); };
    }
    // Waits at most ten seconds, so a lost answer fails the test instead of hanging it. Call it
    // once: taking the result leaves the future without a state to wait on.
    HTTPResponse response() {
        if (future.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer in time";
            return {};
        }
        return responseOf(future.get());
    }
};

class StandInStoreTest : public testing::Test {
protected:
    // A request as the agent builds it: version and accept always, the key
    // when given, the JSON body with its content type when given.
    HTTPRequest request(const std::string& method, const std::string& route, const std::optional<std::string>& key,
                        const std::optional<json>& body = {}) const {
        // The base URL already ends in a slash. The route may bring its own query, as in
        // "jobs?wait=25".
        HTTPRequest built{method, store.baseURL() + "api/relayo/" + route, {}, "", 10s};
        built.headers = {{"x-relayo-version", appVersion}, {"accept", "application/json"}};
        if (key) built.headers.push_back({"authorization", "Bearer " + *key});
        // Having a body is what counts, not what is in it: an empty JSON object is still sent as
        // "{}" with a content type, whereas no value sends neither.
        if (body) {
            built.headers.push_back({"content-type", "application/json"});
            built.body = body->dump();
        }
        return built;
    }

    // Blocks until the answer is there. Requests that have to overlap go through the transport's
    // start with a Pending instead.
    HTTPResponse send(const HTTPRequest& built) { return responseOf(transport.send(built)); }

    HTTPResponse send(const std::string& method, const std::string& route, const std::optional<std::string>& key,
                      const std::optional<json>& body = {}) {
        return send(request(method, route, key, body));
    }

    // Pairs with a fresh code; the key issued.
    std::string pair(const std::string& code, const std::optional<std::string>& replacing = {}) {
        // With a key to replace, the redemption carries that key as its authorization, and the
        // store then revokes it. Without one, earlier keys stay valid beside the new one.
        store.addPairingCode(code, "Harbour Shop");
        const auto answer =
            send("POST", "pairing/redeem", replacing,
                 json{{"code", code}, {"computerName", "Front desk"}, {"appVersion", appVersion}});
        EXPECT_EQ(answer.status, 200) << answer.body;
        // A refusal has no "key", so the result is then empty. The status check above has already
        // recorded the failure.
        return bodyOf(answer).value("key", "");
    }

    // Members are destroyed in reverse order, so the transport goes before the store it talks to.
    // The base path is not the root, which lets a test tell routes below it from routes beside it.
    StandInStore store{StandInStore::Options{.basePath = "/base/", .appVersion = appVersion}};
    CurlTransport transport;
};

TEST_F(StandInStoreTest, AJobGoesFromPairingToItsResult) {
    store.addPairingCode("ABCD-2345", "Harbour Shop");
    // Looking a code up does not use it: the redemption that follows still succeeds.
    auto answer = send("POST", "pairing/lookup", std::nullopt, json{{"code", "ABCD-2345"}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(bodyOf(answer), (json{{"storeName", "Harbour Shop"}}));

    answer = send("POST", "pairing/redeem", std::nullopt,
                  json{{"code", "ABCD-2345"}, {"computerName", "Front desk"}, {"appVersion", appVersion}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(bodyOf(answer), (json{{"key", "key-1"}, {"storeName", "Harbour Shop"}}));
    EXPECT_EQ(store.issuedKeys(), std::vector<std::string>{"key-1"});

    answer = send("POST", "heartbeat", "key-1");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(bodyOf(answer), (json{{"updateRequired", false}}));
    // Versions compare as dotted numbers: 1.4 is older than 1.10.
    store.setMinimumVersion("1.10");
    // Compared part by part, 4 is less than 10, so 1.4 is too old. Compared as text, "1.4" would
    // come after "1.10" and no update would be asked for.
    EXPECT_EQ(bodyOf(send("POST", "heartbeat", "key-1")), (json{{"updateRequired", true}}));
    store.setMinimumVersion("1.4");
    // A version equal to the minimum is enough, and the build number in brackets does not disturb
    // the comparison.
    EXPECT_EQ(bodyOf(send("POST", "heartbeat", "key-1")), (json{{"updateRequired", false}}));

    // No value means that this key has not sent a list yet.
    EXPECT_EQ(store.printers("key-1"), std::nullopt);
    answer = send("PUT", "printers", "key-1", json{{"printers", printerList()}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(bodyOf(answer), (json{{"ok", true}}));
    EXPECT_EQ(store.printers("key-1"), printerList());

    // In PDF points, 72 to the inch, 288 by 432 is a page of 4 by 6 inches.
    const std::string pdf = testing_support::samplePDF({{288, 432}});
    store.offerJob(offerOf(jobId), pdf);
    // The offer is already queued, so this poll is answered at once in spite of its long wait.
    answer = send("GET", "jobs?wait=25", "key-1");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(bodyOf(answer), (json{{"jobs", json::array({offerOf(jobId)})}}));
    // An offer goes out once.
    EXPECT_EQ(bodyOf(send("GET", "jobs?wait=0", "key-1")), (json{{"jobs", json::array()}}));

    // This stands for a second computer. It replaces no key, so key-1 stays valid next to it.
    const std::string other = pair("EFGH-6789");
    const std::string job = "jobs/" + jobId;
    // Even the computer that was given the offer cannot fetch the PDF before it has claimed the
    // job.
    EXPECT_EQ(bodyOf(send("GET", job + "/pdf", "key-1")), refusalBody("job_not_claimed"));
    answer = send("POST", job + "/claim", "key-1", json{{"claimNonce", "N-1"}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(bodyOf(answer), (json{{"alreadyClaimed", false}}));
    // The same key with the same nonce is taken as a repeat of the first claim and succeeds, so a
    // computer that missed the first answer can ask again.
    EXPECT_EQ(bodyOf(send("POST", job + "/claim", "key-1", json{{"claimNonce", "N-1"}})),
              (json{{"alreadyClaimed", true}}));
    answer = send("POST", job + "/claim", other, json{{"claimNonce", "N-2"}});
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(bodyOf(answer), refusalBody("job_claimed_by_other_process"));
    // Lists the accepted claims, the repeat included. The refused claim of the other computer is
    // absent.
    EXPECT_EQ(store.claims(jobId), (std::vector<std::string>{"key-1", "key-1"}));

    answer = send("GET", job + "/pdf", "key-1");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, pdf);
    answer = send("GET", job + "/pdf", other);
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(bodyOf(answer), refusalBody("job_not_claimed"));

    EXPECT_EQ(send("POST", job + "/printer-condition", "key-1", json{{"condition", "out_of_paper"}}).status, 200);
    EXPECT_EQ(send("POST", job + "/printer-condition", "key-1", json{{"condition", nullptr}}).status, 200);
    // Conditions are kept in the order sent, and a null one is stored like any other instead of
    // emptying the list.
    EXPECT_EQ(store.conditions(jobId),
              (std::vector<json>{{{"condition", "out_of_paper"}}, {{"condition", nullptr}}}));

    EXPECT_EQ(store.result(jobId), std::nullopt);
    const json failed{{"outcome", "failed"}, {"message", "The printer is out of labels."}};
    answer = send("POST", job + "/result", "key-1", failed);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(bodyOf(answer), (json{{"ok", true}}));
    // The first result closes the job. This later one is refused, and the check below shows that
    // it did not overwrite the first.
    answer = send("POST", job + "/result", "key-1", json{{"outcome", "done"}});
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(bodyOf(answer), refusalBody("job_result_closed"));
    EXPECT_EQ(store.result(jobId), failed);

    answer = send("POST", "jobs/vuk_00000000-0000-0000-0000-000000000000/claim", "key-1", json{{"claimNonce", "N"}});
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(bodyOf(answer), refusalBody("job_not_found"));
}

TEST_F(StandInStoreTest, KeysAndCodesAnswerAsTheStoreKeepsThem) {
    const std::string first = pair("CODE-1");
    // A code pairs once.
    auto answer = send("POST", "pairing/lookup", std::nullopt, json{{"code", "CODE-1"}});
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(bodyOf(answer), refusalBody("pairing_code_used"));
    answer = send("POST", "pairing/lookup", std::nullopt, json{{"code", "NO-SUCH"}});
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(bodyOf(answer), refusalBody("pairing_code_invalid"));

    // Pairing again in place of a key revokes that key.
    store.setNextKey("k~Visible!ASCII");
    // Passing the first key makes this redemption a replacement for it. The key set beforehand is
    // the one issued, in place of a numbered one.
    const std::string second = pair("CODE-2", first);
    EXPECT_EQ(second, "k~Visible!ASCII");
    // The list of issued keys is a history: the revoked key stays in it.
    EXPECT_EQ(store.issuedKeys(), (std::vector<std::string>{first, second}));
    answer = send("POST", "heartbeat", first);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(bodyOf(answer), refusalBody("invalid_key"));

    // A key the store never issued, and a removed device, are refused, as
    // requests the agent may well send: not as broken ones.
    answer = send("POST", "heartbeat", "never-issued");
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(bodyOf(answer), refusalBody("invalid_key"));
    // A planted key works without any code having been redeemed.
    store.addKey("planted", "Harbour Shop");
    EXPECT_EQ(send("POST", "heartbeat", "planted").status, 200);
    // Removal differs from revocation in its answer: it gives device_removed with this message,
    // where a revoked key gets a bare invalid_key.
    store.removeKey("planted", "This computer was removed from Harbour Shop.");
    // Covers both an ordinary request and a poll, which must be refused as well and not held.
    for (const auto& [method, route] : {std::pair{"POST", "heartbeat"}, std::pair{"GET", "jobs?wait=0"}}) {
        answer = send(method, route, "planted");
        EXPECT_EQ(answer.status, 401) << route;
        EXPECT_EQ(bodyOf(answer), (json{{"ok", false},
                                        {"error", "device_removed"},
                                        {"message", "This computer was removed from Harbour Shop."}}));
    }
    // Nor does a removed key pair again in its own place; the code stays
    // unused.
    store.addPairingCode("CODE-3", "Harbour Shop");
    answer = send("POST", "pairing/redeem", "planted",
                  json{{"code", "CODE-3"}, {"computerName", "Front desk"}, {"appVersion", appVersion}});
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(bodyOf(send("POST", "pairing/lookup", std::nullopt, json{{"code", "CODE-3"}})),
              (json{{"storeName", "Harbour Shop"}}));
    // The refusals above count as normal traffic. Only requests that break the rules of the API
    // are violations.
    EXPECT_TRUE(store.violations().empty());
}

TEST_F(StandInStoreTest, AHeldPollIsAnsweredWhenAnOfferIsQueued) {
    const std::string key = pair("CODE");
    Pending poll;
    transport.start(request("GET", "jobs?wait=25", key), poll.completion());
    // Request 1 was the redemption made by pair, so the poll is number 2. Without this wait the
    // offer could be queued before the poll arrived, and holding would not be tested.
    store.waitForRequest(2);
    // A wait of zero only looks: timeout means that the poll has no answer yet.
    EXPECT_EQ(poll.future.wait_for(0s), std::future_status::timeout);

    store.offerJob(offerOf(jobId));
    const auto answer = poll.response();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(bodyOf(answer), (json{{"jobs", json::array({offerOf(jobId)})}}));

    // Nothing comes in the whole wait: an empty list at its end.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(bodyOf(send("GET", "jobs?wait=1", key)), (json{{"jobs", json::array()}}));
    // Only a lower limit is checked, so a slow machine cannot make this fail.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(StandInStoreTest, ANewerPollReplacesTheOlderAndAnAbandonedOneLosesNoOffer) {
    const std::string key = pair("CODE");
    Pending older;
    transport.start(request("GET", "jobs?wait=25", key), older.completion());
    store.waitForRequest(2);
    Pending newer;
    // The id is kept because the poll is cancelled further down.
    const auto newerID = transport.start(request("GET", "jobs?wait=25", key), newer.completion());
    // The newer poll is request 3. It uses the same key as the older one, and its arrival is what
    // ends that one.
    store.waitForRequest(3);

    const auto replaced = older.response();
    EXPECT_EQ(replaced.status, 409);
    EXPECT_EQ(bodyOf(replaced), refusalBody("poll_replaced"));
    EXPECT_EQ(newer.future.wait_for(0s), std::future_status::timeout);

    // The client gives up on the newer one: the store notices, and the
    // next offer waits for the next poll.
    transport.cancel(newerID);
    // Has to come before the offer. If the store still took the connection for open, it could hand
    // the offer to a poll that nobody reads any more.
    EXPECT_TRUE(store.waitForClose(3));
    store.offerJob(offerOf(jobId));
    EXPECT_EQ(bodyOf(send("GET", "jobs?wait=25", key)), (json{{"jobs", json::array({offerOf(jobId)})}}));
}

TEST_F(StandInStoreTest, OffersThatDoNotReadGoOutAsQueued) {
    const std::string key = pair("CODE");
    // A bare number, an object with nothing but an id, and a proper offer. The store checks none
    // of them, so tests can use it to feed the agent offers it cannot read.
    const std::vector<json> elements{5, {{"id", "x"}}, offerOf(jobId)};
    for (const auto& element : elements) store.offerJob(element);
    // One poll takes everything queued, in the order it was offered.
    EXPECT_EQ(bodyOf(send("GET", "jobs?wait=0", key)), (json{{"jobs", elements}}));
    // A job offered with empty bytes serves them.
    store.offerJob(offerOf(jobId), "");
    // The PDF is served only to the key that claimed the job, so the claim comes first.
    send("POST", "jobs/" + jobId + "/claim", key, json{{"claimNonce", "N"}});
    const auto pdf = send("GET", "jobs/" + jobId + "/pdf", key);
    EXPECT_EQ(pdf.status, 200);
    EXPECT_EQ(pdf.body, "");
}

TEST_F(StandInStoreTest, RequestsThatBreakARuleAreRefusedAndReported) {
    // Called before the first bad request, since a violation that is not expected fails the test.
    store.expectViolations();
    const std::string key = pair("CODE");
    store.offerJob(offerOf(jobId));
    // Claimed properly, so that the result and condition cases below can fail only for their
    // bodies.
    send("POST", "jobs/" + jobId + "/claim", key, json{{"claimNonce", "N"}});
    const std::string job = "jobs/" + jobId;
    // Each of the two lists lacks a single field, one in the printer and one in its paper, to show
    // that the check reaches nested objects and names the exact place.
    auto printer = printerList();
    printer[0].erase("driver");
    auto paperless = printerList();
    paperless[0]["papers"][0].erase("displayName");

    struct Case {
        HTTPRequest request;
        std::string what;
    };
    // Each case departs from a valid request in one respect, and its text is both the message in
    // the answer and the violation on record.
    const std::vector<Case> cases{
        {withoutHeader(request("POST", "heartbeat", key), "accept"), R"("accept" is missing)"},
        {withHeader(request("POST", "heartbeat", key), "accept", "*/*"), R"("accept" is "*/*")"},
        {withHeader(request("POST", "heartbeat", key), "x-relayo-version", "1.3"),
         R"x("x-relayo-version" is "1.3", not "1.4 (77)")x"},
        {request("POST", "pairing/lookup", key, json{{"code", "CODE"}}), R"(pairing/lookup sent with "authorization")"},
        {request("POST", "heartbeat", std::nullopt), R"(heartbeat sent without "authorization")"},
        {withHeader(request("POST", "heartbeat", key), "authorization", key), R"("authorization" is ")" + key + R"(")"},
        {request("GET", "heartbeat", key), "GET is not the method of heartbeat"},
        {request("POST", "heartbeat", key, json::object()), "heartbeat sent with a body or a content type"},
        {withoutHeader(request("PUT", "printers", key, json{{"printers", printerList()}}), "content-type"),
         R"("content-type" of printers is missing)"},
        {request("GET", "jobs", key), "jobs asked with the query missing"},
        {request("POST", job + "/result", key, json{{"outcome", "done"}, {"message", "Printed."}}),
         R"(body has an unexpected "message")"},
        {request("POST", job + "/result", key, json{{"outcome", "failed"}}), R"(body lacks "message")"},
        {request("POST", job + "/printer-condition", key, json::object()), R"(body lacks "condition")"},
        {request("POST", job + "/printer-condition", key, json{{"condition", "on_fire"}}),
         "body.condition is not one of offline, out_of_paper, paper_jam, cover_open, out_of_ink, paused"},
        {request("PUT", "printers", key, json{{"printers", printer}}), R"(body.printers[0] lacks "driver")"},
        {request("PUT", "printers", key, json{{"printers", paperless}}),
         R"(body.printers[0].papers[0] lacks "displayName")"},
        {request("POST", job + "/claim", key, json{{"claimNonce", 7}}), "body.claimNonce is not a text"},
        {request("POST", "pairing/redeem", std::nullopt,
                 json{{"code", "CODE"}, {"computerName", "Front desk"}, {"appVersion", "1.3"}}),
         R"x(body.appVersion is "1.3", not "1.4 (77)")x"},
    };
    // Requests are numbered from 1. The redemption and the claim were the first two, so the first
    // case gets 3 after the increment in the loop.
    int id = static_cast<int>(store.requests().size());
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        ++id;
        const auto answer = send(testCase.request);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(bodyOf(answer),
                  (json{{"ok", false}, {"error", "invalid_body"}, {"message", "stand-in: " + testCase.what}}));
        const auto violations = store.violations();
        // Ends the test when the list is empty, where asking for its last element would be
        // undefined.
        ASSERT_FALSE(violations.empty());
        EXPECT_EQ(violations.back(), (StandInStore::Violation{id, testCase.what}));
    }
    // Each case left exactly one violation, and the valid requests before them left none.
    EXPECT_EQ(store.violations().size(), cases.size());
    // None of them changed the store.
    EXPECT_EQ(store.printers(key), std::nullopt);
    EXPECT_EQ(store.result(jobId), std::nullopt);
    EXPECT_TRUE(store.conditions(jobId).empty());
}

// The store lives and ends within this function, so a failure it reports, even at its destruction,
// falls inside the statement that the macro below watches.
void sendHeartbeatWithoutAccept() {
    StandInStore store;
    CurlTransport transport;
    transport.send({"POST", store.baseURL() + "api/relayo/heartbeat", {{"x-relayo-version", "1.0"}}, "", 10s});
}

TEST(StandInStore, ABrokenRequestFailsTheTestUnlessExpected) {
    // Passes only if the statement raises exactly one non-fatal failure containing this text, and
    // that failure does not count against the test itself.
    EXPECT_NONFATAL_FAILURE(sendHeartbeatWithoutAccept(),
                            R"(the stand-in store refused request 1: "accept" is missing)");
}

TEST_F(StandInStoreTest, OtherPathsAreNotFoundAndScriptsComeFirst) {
    const std::string key = pair("CODE");
    // These requests carry no headers at all and still get a plain 404: an unknown path is
    // answered before the header rules apply, so none of them counts as a violation.
    for (const std::string& path : {"api/relayo/jobs/" + jobId + "/cancel", std::string("api/relayo/"),
                                    std::string("api/relayo/heartbeat/x"), std::string("api/heartbeat")}) {
        const auto answer = send({"POST", store.baseURL() + path, {}, "", 10s});
        EXPECT_EQ(answer.status, 404) << path;
        EXPECT_EQ(bodyOf(answer), refusalBody("route_not_found")) << path;
    }
    // The routes stand under the base path only.
    EXPECT_EQ(send({"POST", store.origin() + "/api/relayo/heartbeat", request("POST", "heartbeat", key).headers, "",
                    10s})
                  .status,
              404);

    // A scripted answer stands in for the model's, once.
    store.script(store.routePath("heartbeat"), {426, {}, ""});
    // Scripts are looked up by path alone, so this one also meets a request with a query.
    store.script(store.routePath("jobs"), StandInStore::Answer::refusal(403, "ostrel_inactive"));
    EXPECT_EQ(send("POST", "heartbeat", key).status, 426);
    auto answer = send("GET", "jobs?wait=0", key);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(bodyOf(answer), refusalBody("ostrel_inactive"));
    // The script was used up by the first heartbeat, so the model answers again.
    EXPECT_EQ(send("POST", "heartbeat", key).status, 200);
    EXPECT_TRUE(store.violations().empty());
}

TEST_F(StandInStoreTest, SupportLogsAndCrashReportsAreKeptAsSent) {
    const std::string key = pair("CODE");
    const json log{{"submissionId", "3f2b8c1e-7a4d-4b9e-8c2f-1a2b3c4d5e6f"},
                   {"appVersion", "1.4 (77)"},
                   {"macosVersion", "Debian GNU/Linux 12 (bookworm)"},
                   {"printers", json::array({{{"queue", "Label_4x6"},
                                              {"name", "Dispatch"},
                                              {"state", "online"},
                                              {"airPrint", false},
                                              {"paperCount", 1}}})},
                   {"entries", json::array({{{"at", "2025-03-01T09:30:00Z"},
                                             {"printerName", "Dispatch"},
                                             {"paper", nullptr},
                                             {"outcome", "done"},
                                             {"message", nullptr},
                                             {"jobId", jobId}}})}};
    auto answer = send("POST", "support-logs", key, log);
    EXPECT_EQ(answer.status, 201);
    const auto reference = bodyOf(answer).value("reference", "");
    // The value itself is left to the store; the test only needs it to be there and to stay the
    // same on the second sending.
    EXPECT_FALSE(reference.empty());
    // The same submission again keeps its reference.
    EXPECT_EQ(bodyOf(send("POST", "support-logs", key, log)), (json{{"reference", reference}}));
    const auto logs = store.supportLogs();
    // Both sendings are kept, although they share one submission id and one reference.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].submissionId, "3f2b8c1e-7a4d-4b9e-8c2f-1a2b3c4d5e6f");
    // Compared as text with what was sent, so a store that parsed and rewrote the body differently
    // would fail.
    EXPECT_EQ(logs[0].body, log.dump());

    const std::string envelope =
        "{\"event_id\":\"9ec79c33ec9942ab8353589fcb2e04dc\"}\n{\"type\":\"event\",\"length\":2}\n{}\n";
    // With "-c" and no file named, gzip compresses its standard input to its standard output.
    const auto gzipped = testing_support::runProcess("/usr/bin/gzip", {"-c"}, envelope);
    ASSERT_EQ(gzipped.status, 0);
    for (const auto& [body, encoding] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {envelope, std::nullopt}, {gzipped.output, "gzip"}}) {
        // Built without a body on purpose, since the helper would label it as JSON. The envelope's
        // own content type and bytes are added by hand.
        auto sent = request("POST", "crash-reports", key);
        sent.headers.push_back({"content-type", "application/x-sentry-envelope"});
        if (encoding) sent.headers.push_back({"content-encoding", *encoding});
        sent.body = body;
        answer = send(sent);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(bodyOf(answer), json::object());
    }
    const auto reports = store.crashReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].body, envelope);
    EXPECT_EQ(reports[1].body, gzipped.output);
    EXPECT_EQ(reports[1].envelope, envelope);
    // Looks for the exact pair of name and value, and finds it once.
    EXPECT_EQ(std::ranges::count(reports[1].headers, StandInStore::Headers::value_type{"content-encoding", "gzip"}), 1);
}

}  // namespace
