#include "RelayoCore/CrashReports/CrashReportTunnel.hpp"

#include "RelayoCore/API/CurlTransport.hpp"
#include "RelayoCore/Agent.hpp"
#include "RelayoCore/Runtime/FakeClock.hpp"

#include "Support/FakeTransport.hpp"
#include "Support/MainContextDrain.hpp"
#include "Support/PrivateKeyring.hpp"
#include "Support/StandInStore.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using relayo::Agent;
using relayo::CrashReportAnswer;
using relayo::CrashReportNotConnected;
using relayo::CrashReportResponse;
using relayo::CrashReportTunnel;
using relayo::CrashReportUpload;
using relayo::DeviceKey;
using relayo::FakeClock;
using relayo::MainContext;
using relayo::PairingRecord;
using relayo::PairingStore;
using relayo::RelayoAPI;
using relayo::Workers;
using testing_support::drain;
using testing_support::FakeTransport;
using Answer = FakeTransport::Answer;
using namespace std::chrono_literals;

namespace crash_reports = relayo::crash_reports;

namespace {

// The two answers a client can get. After "done" it deletes the envelope, whether or not the
// server took it; after "later" it keeps the envelope and tries again.
const CrashReportAnswer done = CrashReportResponse{};
const CrashReportAnswer later = CrashReportNotConnected{};

// Carries a user part before the host, which canHandle must accept.
std::string uploadURL() { return "https://kestra@" + crash_reports::sentryHost() + "/api/1/envelope/"; }

// A crash-report envelope: its header line, then one item (its header
// line, then its payload).
std::string envelope(const std::string& itemHeader, const std::string& payload) {
    return R"({"event_id":"9ec79c33ec9942ab8353589fcb2e04dc","dsn":")" + std::string(crash_reports::dsn) +
           R"(","sent_at":"2025-06-18T09:30:00.000Z","sdk":{"name":"crash-client","version":"0.7.0"}})" + "\n" +
           itemHeader + "\n" + payload;
}

std::string eventEnvelope() {
    const std::string event =
        R"({"event_id":"9ec79c33ec9942ab8353589fcb2e04dc","level":"fatal","platform":"native",)"
        R"("exception":{"values":[{"type":"SIGSEGV","value":"Segfault"}]}})";
    // The length counts the payload alone, without the newline after it.
    return envelope(R"({"type":"event","length":)" + std::to_string(event.size()) + "}", event) + "\n";
}

// An envelope with a minidump of 200,000 bytes, NULs among them.
std::string attachmentEnvelope() {
    std::string minidump;
    // 7 and 256 share no factor, so each run of 256 bytes holds every byte value once, NUL and
    // newline included. Code that treated the body as text or as a C string would damage it.
    for (size_t index = 0; minidump.size() < 200'000; ++index) minidump += static_cast<char>(index * 7 % 256);
    return envelope(R"({"type":"attachment","length":200000,"filename":"minidump.dmp"})", minidump);
}

// The envelope's bytes given through a reader, at most `piece` bytes a read
// and at most as many as the reader's buffer holds; with `failAfter`, a
// read fails once that many bytes were given.
struct StreamedEnvelope {
    // The state is shared, so copies of a reader go on from the same position, and a reader stays
    // usable after this object is gone.
    StreamedEnvelope(std::string bytes, size_t piece, std::optional<size_t> failAfter = std::nullopt)
        : state(std::make_shared<State>(State{std::move(bytes), piece, failAfter, 0, {}})) {}

    CrashReportUpload::Reader reader() const {
        return [state = state](std::span<char> buffer) -> std::optional<size_t> {
            // Noted before the failure check, so the read that fails is recorded too.
            state->bufferSizes.push_back(buffer.size());
            // Checked before giving bytes, so a read may run past the mark. With full pieces of
            // 65,536 and a mark of 70,000, two reads give 131,072 bytes and the third fails.
            if (state->failAfter && state->given >= *state->failAfter) return std::nullopt;
            // Once all bytes are given the count is 0, which marks the end of the stream; nullopt
            // marks a failure.
            const size_t count = std::min({buffer.size(), state->piece, state->bytes.size() - state->given});
            std::copy_n(state->bytes.data() + state->given, count, buffer.data());
            state->given += count;
            return count;
        };
    }

    struct State {
        std::string bytes;
        size_t piece;
        std::optional<size_t> failAfter;
        size_t given = 0;
        std::vector<size_t> bufferSizes;
    };
    std::shared_ptr<State> state;
};

// What the crash client was told, and on which thread.
struct Heard {
    std::mutex lock;
    std::vector<CrashReportAnswer> answers;
    std::vector<std::thread::id> threads;

    // The completion holds a reference to the object it writes to, so an answer that comes after
    // the test let go of it still has somewhere to land.
    CrashReportTunnel::Completion completion(const std::shared_ptr<Heard>& self) {
        return [self](CrashReportAnswer answer) {
            const std::lock_guard guard(self->lock);
            self->answers.push_back(std::move(answer));
            self->threads.push_back(std::this_thread::get_id());
        };
    }
};

// Keeps the pairing in memory. An empty record stands for an agent that was never paired.
class RecordedPairing final : public PairingStore {
public:
    explicit RecordedPairing(std::optional<PairingRecord> record) : record_(std::move(record)) {}
    std::optional<PairingRecord> load() override { return record_; }
    void save(const PairingRecord& record) override { record_ = record; }

private:
    std::optional<PairingRecord> record_;
};

// The agent's heartbeat interval. The destructors advance the fake clock by exactly this much to
// wake a sleeping heartbeat.
constexpr auto interval = 1h;

// A wall time later than any the tests before it in this process used, so
// that a hold one test leaves is over before the next begins.
platform::Date laterWallTime() {
    static int tests = 0;
    // Each call is a day after the one before, far beyond the longest hold used here, which is 120
    // s. The counter is shared by both fixtures, so mixing them keeps the order.
    return platform::Date(std::chrono::seconds(1'750'000'000) + ++tests * 24h);
}

// The agent on a fake clock, whose store service is a fake transport.
class CrashReportTunnelTest : public testing::Test {
protected:
    // The answers must be in place before the agent is made, because makeAgent starts it and lets
    // its first requests run.
    CrashReportTunnelTest() {
        transport->answerAlways("heartbeat", Answer::json(200, R"({"updateRequired": false})"));
        transport->answerAlways("printers", Answer::json(200, R"({"ok": true})"));
        transport->answerAlways("crash-reports", Answer::json(200, "{}"));
        agent = makeAgent("k-7Hq2", "https://store.example/base/");
        tunnel = &crash_reports::session(agent, agent->api());
    }

    // The order matters. Held answers are released and settled first, then the agents are dropped,
    // and then the advance wakes their heartbeats, which end as they find the agent gone. The
    // clock is destroyed after this body, so no task may still sleep on it.
    ~CrashReportTunnelTest() override {
        transport->releaseAll();
        settle();
        agent.reset();
        others.clear();
        clock.advance(interval);
        settle();
        EXPECT_EQ(clock.sleepers(), 0u);
    }

    void settle() { drain(context, &workers); }

    // A started agent, paired with the key when one is given.
    std::shared_ptr<Agent> makeAgent(const std::optional<std::string>& key, const std::string& baseURL) {
        // Without a key the record stays empty, and the agent starts unpaired.
        std::optional<PairingRecord> record;
        if (key) record = PairingRecord{PairingRecord::Paired{DeviceKey{*key}, "North Star", std::nullopt}};
        auto made = std::make_shared<Agent>(
            RelayoAPI(baseURL, "2.3 (41)", transport), std::make_shared<RecordedPairing>(record), interval,
            [] { return std::vector<relayo::CUPSQueue>(); }, context, clock, workers);
        made->start();
        settle();
        return made;
    }

    // Starts an upload, lets the context run, and gives what the client was
    // told.
    std::vector<CrashReportAnswer> upload(CrashReportUpload request) {
        auto heard = std::make_shared<Heard>();
        tunnel->start(std::move(request), heard->completion(heard));
        settle();
        // A copy, taken after settling. It is empty if the client was told nothing, so comparing
        // it with one answer also proves there was just one.
        return heard->answers;
    }
    std::vector<CrashReportAnswer> upload(const std::string& bytes) { return upload({uploadURL(), {}, bytes}); }

    // All crash-report requests of this test so far, without the agent's own heartbeat and printer
    // requests.
    std::vector<FakeTransport::Request> sent() const { return transport->requests("crash-reports"); }

    // The transport and the agents are built on the context, and the agents on the clock and
    // workers too. Members go in reverse order, so those declared later are destroyed while these
    // still exist.
    MainContext context = MainContext::makePrivate();
    FakeClock clock{laterWallTime()};
    Workers workers{1};
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(context);
    std::shared_ptr<Agent> agent;
    // Further agents a test makes are kept here, so that the destructor can end their heartbeats
    // as well.
    std::vector<std::shared_ptr<Agent>> others;
    CrashReportTunnel* tunnel = nullptr;
};

TEST(CrashReportTunnel, TakesOnlyUploadsToThePlaceholderHost) {
    const std::string host = crash_reports::sentryHost();
    // Scheme http or https, port, path and user part are free, but the host must match exactly. A
    // longer host on either side, or the name in the path, the query or the user part, is refused.
    const std::vector<std::pair<std::string, bool>> cases{
        {uploadURL(), true},
        {"https://" + host + "/api/1/envelope/", true},
        {"http://" + host + ":8080/anything?x=1", true},
        {"https://o1.ingest.sentry.io/api/1/envelope/", false},
        {"https://" + host + ".example.com/api/1/envelope/", false},
        {"https://x" + host + "/api/1/envelope/", false},
        {"https://example.com/" + host, false},
        {"https://example.com/?host=" + host, false},
        {"https://" + host + "@example.com/", false},
        {host + "/api/1/envelope/", false},
        {"file:///" + host, false},
        {"", false},
        {"not an address", false},
    };
    for (const auto& [url, taken] : cases) EXPECT_EQ(CrashReportTunnel::canHandle(url), taken) << url;

    CrashReportTunnel tunnel;
    bool told = false;
    // An address that canHandle refuses is an error of the caller: start throws and the completion
    // is not called.
    EXPECT_THROW(tunnel.start({"https://o1.ingest.sentry.io/api/1/envelope/", {}, eventEnvelope()},
                              [&](CrashReportAnswer) { told = true; }),
                 std::invalid_argument);
    EXPECT_FALSE(told);
}

// Without a delivery function there is no context to answer on: the client
// hears "not connected" at once, on its own thread.
TEST(CrashReportTunnel, WithNothingInstalledTheClientTriesLater) {
    // A tunnel of its own rather than the session's, so no agent has been attached to it.
    CrashReportTunnel tunnel;
    auto heard = std::make_shared<Heard>();
    tunnel.start({uploadURL(), {}, eventEnvelope()}, heard->completion(heard));
    EXPECT_EQ(heard->answers, std::vector{later});
    EXPECT_EQ(heard->threads, std::vector{std::this_thread::get_id()});
}

TEST_F(CrashReportTunnelTest, TheClientIsToldDoneWithAnEmptyJSONAnswer) {
    const auto& response = std::get<CrashReportResponse>(done);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.httpVersion, "HTTP/1.1");
    EXPECT_EQ(response.headers, (relayo::HTTPHeaders{{"Content-Type", "application/json"}}));
    EXPECT_EQ(response.body, "{}");

    // The body is plain text although its encoding says "deflate": the tunnel passes the label on
    // and does not decode or check the bytes.
    EXPECT_EQ(upload({uploadURL(), "deflate", eventEnvelope()}), std::vector{done});
    ASSERT_EQ(sent().size(), 1u);
    const auto request = sent()[0];
    // The API path is appended to the base address, whose own path "/base/" is kept.
    EXPECT_EQ(request.sent.url, "https://store.example/base/api/relayo/crash-reports");
    EXPECT_EQ(request.sent.body, eventEnvelope());
    EXPECT_EQ(request.header("authorization"), "Bearer k-7Hq2");
    EXPECT_EQ(request.header("content-encoding"), "deflate");
}

TEST_F(CrashReportTunnelTest, TheServersAnswerDecidesWhetherTheClientKeepsTheEnvelope) {
    struct Case {
        const char* what;
        Answer answer;
        CrashReportAnswer told;
    };
    // The error code outweighs the status: 500 with crash_report_too_large is done, and 503 is
    // done with crash_reports_not_configured but later without a code. Done stands for refusals
    // that sending the same envelope again would not change.
    const std::vector<Case> cases{
        {"taken", Answer::json(200, "{}"), done},
        {"too large", Answer::refusal(413, "crash_report_too_large"), done},
        {"too large, another status", Answer::refusal(500, "crash_report_too_large"), done},
        {"not an envelope", Answer::refusal(400, "invalid_envelope"), done},
        {"not configured", Answer::refusal(503, "crash_reports_not_configured"), done},
        {"no route", Answer::refusal(404, "route_not_found"), later},
        {"an older server", Answer::json(404, "<html>Not Found</html>"), later},
        {"forwarding failed", Answer::refusal(502, "crash_report_forward_failed"), later},
        {"server failed", Answer::json(503, ""), later},
        {"unreachable", Answer::unreachable(), later},
    };
    for (size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].what);
        // A scripted answer serves one request; after it, the standing 200 from the constructor
        // applies again.
        transport->script("crash-reports", cases[index].answer);
        EXPECT_EQ(upload(eventEnvelope()), std::vector{cases[index].told});
        // One request per case: the tunnel does not retry by itself, and none of these failures
        // starts a hold that would keep the next case from being sent.
        EXPECT_EQ(sent().size(), index + 1);
    }
}

TEST_F(CrashReportTunnelTest, ARateLimitHoldsEveryEnvelopeWithoutARequestUntilTheWaitIsOver) {
    struct Case {
        const char* what;
        Answer answer;
        std::chrono::seconds hold;
    };
    Answer withRetryAfter = Answer::refusal(429, "crash_report_rate_limited");
    withRetryAfter.headers = {{"retry-after", "120"}};
    const std::vector<Case> cases{
        {"retry-after 120", withRetryAfter, 120s},
        {"no retry-after", Answer::json(429, ""), 60s},
        {"upstream, no retry-after", Answer::refusal(429, "crash_report_upstream_rate_limited"), 60s},
    };
    for (const auto& [what, answer, hold] : cases) {
        SCOPED_TRACE(what);
        // Requests add up over the cases, so each case counts from here.
        const size_t before = sent().size();
        transport->script("crash-reports", answer);
        EXPECT_EQ(upload(eventEnvelope()), std::vector{later});
        EXPECT_EQ(sent().size(), before + 1);

        EXPECT_EQ(upload(eventEnvelope()), std::vector{later});
        // One second before the end, for instance 119 s into a hold of 120 s, another envelope is
        // still turned away without a request.
        clock.advance(hold - 1s);
        EXPECT_EQ(upload(attachmentEnvelope()), std::vector{later});
        EXPECT_EQ(sent().size(), before + 1);

        // Exactly at the end of the hold the next upload goes out.
        clock.advance(1s);
        EXPECT_EQ(upload(eventEnvelope()), std::vector{done});
        EXPECT_EQ(sent().size(), before + 2);
    }
}

TEST_F(CrashReportTunnelTest, WithoutAPairingTheClientTriesLaterAndNothingIsSent) {
    others.push_back(makeAgent(std::nullopt, "https://store.example/base/"));
    // Points the shared tunnel at the unpaired agent, although the fixture's paired agent is still
    // running.
    crash_reports::session(others.back(), others.back()->api());
    EXPECT_EQ(upload(eventEnvelope()), std::vector{later});

    // The host let go of the agent it named: later too, until it names
    // another.
    crash_reports::session(agent, agent->api());
    // Drops the last owner. The tunnel must not keep the agent alive, or the next upload would be
    // sent.
    agent.reset();
    EXPECT_EQ(upload(eventEnvelope()), std::vector{later});
    EXPECT_TRUE(sent().empty());
}

// A body cut short must not go as if it were whole: the server could take
// it, or drop it for good as invalid, and the client would delete the
// report.
TEST_F(CrashReportTunnelTest, AStreamThatFailsIsNotSent) {
    // The failure comes partway through an envelope of more than 200,000 bytes, after some reads
    // have succeeded.
    const StreamedEnvelope stream(attachmentEnvelope(), 65'536, 70'000);
    EXPECT_EQ(upload({uploadURL(), {}, stream.reader()}), std::vector{later});
    EXPECT_TRUE(sent().empty());

    // Short reads are not the end of a stream.
    const StreamedEnvelope trickle(eventEnvelope(), 10);
    EXPECT_EQ(upload({uploadURL(), {}, trickle.reader()}), std::vector{done});
    ASSERT_EQ(sent().size(), 1u);
    // Pieces of 10 bytes must be put together in order and read until a count of 0.
    EXPECT_EQ(sent()[0].sent.body, eventEnvelope());
}

TEST_F(CrashReportTunnelTest, AStoppedUploadIsNeverAnswered) {
    // Stopped while the request is under way: it is cancelled.
    transport->script("crash-reports", Answer::json(200, "{}").heldUntilReleased());
    auto heard = std::make_shared<Heard>();
    // Settling runs the upload up to the held answer, so the request is known to be out when
    // stop() is called.
    const auto handle = tunnel->start({uploadURL(), {}, eventEnvelope()}, heard->completion(heard));
    settle();
    ASSERT_EQ(sent().size(), 1u);
    handle.stop();
    settle();
    EXPECT_TRUE(sent()[0].cancelled);

    // Stopped before it reached the agent's context: nothing is sent.
    tunnel->start({uploadURL(), {}, eventEnvelope()}, heard->completion(heard)).stop();
    settle();
    EXPECT_EQ(sent().size(), 1u);

    // Stopped by the completion itself, once told.
    std::optional<CrashReportTunnel::Handle> selfStopping;
    // The completion needs the handle that start() is still to return. That works because the
    // answer is delivered from the context, which runs in settle(), after the assignment.
    int told = 0;
    selfStopping = tunnel->start({uploadURL(), {}, eventEnvelope()}, [&](CrashReportAnswer) {
        ++told;
        selfStopping->stop();
    });
    settle();
    EXPECT_EQ(told, 1);
    // The first two uploads share this listener, and neither was told anything.
    EXPECT_TRUE(heard->answers.empty());
}

TEST_F(CrashReportTunnelTest, ASecondSessionIsTheSameTunnelThroughTheNewAgentAndAPI) {
    others.push_back(makeAgent("k-second", "https://other.example/"));
    // Its address differs from the one the new agent was made with, so the URL below shows which
    // of the two the tunnel uses: the address comes from the API given to the session, and the key
    // from the agent.
    const RelayoAPI api("https://third.example/relayo/", "2.3 (41)", transport);
    CrashReportTunnel& again = crash_reports::session(others.back(), api);
    EXPECT_EQ(&again, tunnel);

    EXPECT_EQ(upload(eventEnvelope()), std::vector{done});
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].sent.url, "https://third.example/relayo/api/relayo/crash-reports");
    EXPECT_EQ(sent()[0].header("authorization"), "Bearer k-second");
}

// The crash client's own thread starts the upload; the answer comes once,
// from the agent's context.
TEST_F(CrashReportTunnelTest, AnUploadStartedOnAnotherThreadIsAnsweredOnce) {
    auto heard = std::make_shared<Heard>();
    const StreamedEnvelope stream(attachmentEnvelope(), 65'536);
    std::thread client([&] { tunnel->start({uploadURL(), "identity", stream.reader()}, heard->completion(heard)); });
    // The client's thread ends before the context runs, so the answer cannot depend on it still
    // being there.
    client.join();
    settle();
    EXPECT_EQ(heard->answers, std::vector{done});
    // The context runs on the test's thread, inside settle(), and the completion is called there
    // and not on the client's thread.
    EXPECT_EQ(heard->threads, std::vector{std::this_thread::get_id()});
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].sent.body, attachmentEnvelope());
}

// The agent in real time over HTTP, paired with the stand-in store through
// a code, with its pairing in a Secret Service.
class CrashReportTunnelWithStoreTest : public testing::Test {
protected:
    // The members, the agent among them, exist before this body runs. The agent is started in the
    // test itself, by which time the keyring and the code are in place.
    CrashReportTunnelWithStoreTest() {
        testing_support::PrivateKeyring::forThisProgram();
        store.addPairingCode("CODE-42", "North Star");
    }

    ~CrashReportTunnelWithStoreTest() override {
        // The heartbeat sleeps on the fake clock; once the agent is gone it
        // ends at its next wake.
        runUntil([&] { return clock.sleepers() == 1 && workers.inFlight() == 0; });
        agent.reset();
        clock.advance(interval);
        drain(context, &workers);
        EXPECT_EQ(clock.sleepers(), 0u);
    }

    template <typename Condition>
    void runUntil(Condition condition) {
        while (!condition()) context.iterate(true);
    }

    static inline int tests = 0;
    // The process id and the counter make the name unique, so a pairing saved by one test or run
    // is not found by another.
    const std::string service = "co.pelmora.relayo.crash-tunnel-test-" + std::to_string(::getpid()) + "-" +
                                std::to_string(++tests);
    MainContext context = MainContext::makePrivate();
    FakeClock clock{laterWallTime()};
    Workers workers{1};
    testing_support::StandInStore store{testing_support::StandInStore::Options{.appVersion = "2.3 (41)"}};
    // Needs the store's address, so the store must be declared before it, and the agent after
    // both.
    RelayoAPI api{store.baseURL(), "2.3 (41)", std::make_shared<relayo::CurlTransport>()};
    std::shared_ptr<Agent> agent = std::make_shared<Agent>(
        api, std::make_shared<relayo::KeychainPairingStore>(service), interval,
        [] { return std::vector<relayo::CUPSQueue>(); }, context, clock, workers);
};

// Pairs the agent, and tells how that ended: "paired", or what failed.
relayo::Task<> pair(Agent& agent, std::string& outcome) {
    // The outcome is set on failure too, so a caller waiting for it to be filled stops in either
    // case and can show the reason.
    try {
        co_await agent.pair("CODE-42", "Front desk");
        outcome = "paired";
    } catch (const std::exception& error) {
        outcome = error.what();
    }
}

TEST_F(CrashReportTunnelWithStoreTest, TheStoreReceivesEachEnvelopeAndItsEncodingUnchangedWithTheDeviceKey) {
    agent->start();
    std::string paired;
    relayo::spawn(context, pair(*agent, paired));
    runUntil([&] { return !paired.empty(); });
    ASSERT_EQ(paired, "paired");
    const auto keys = store.issuedKeys();
    // One pairing issues one key, which each report is later checked against.
    ASSERT_EQ(keys.size(), 1u);

    CrashReportTunnel& tunnel = crash_reports::session(agent, api);
    const auto gzipped = testing_support::runProcess("/usr/bin/gzip", {"-c"}, eventEnvelope());
    ASSERT_EQ(gzipped.status, 0);
    const StreamedEnvelope stream(attachmentEnvelope(), 65'536);

    auto heard = std::make_shared<Heard>();
    tunnel.start({uploadURL(), {}, eventEnvelope()}, heard->completion(heard));
    tunnel.start({uploadURL(), "gzip", gzipped.output}, heard->completion(heard));
    // The streamed upload starts on a thread of its own, as a crash client would do it, while the
    // other two start on the context's thread.
    std::thread client([&] { tunnel.start({uploadURL(), {}, stream.reader()}, heard->completion(heard)); });
    client.join();
    runUntil([&] {
        // Taken while waiting because the completion writes the answers under the same lock.
        const std::lock_guard guard(heard->lock);
        return heard->answers.size() == 3;
    });
    EXPECT_EQ(heard->answers, std::vector(3, done));

    const auto& sizes = stream.state->bufferSizes;
    // The envelope is slightly over 200,000 bytes. At up to 65,536 a read that takes four reads,
    // and a fifth finds the end.
    EXPECT_GE(sizes.size(), 5u);
    EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end(), [](size_t size) { return size > 0 && size <= 65'536; }));

    auto reports = store.crashReports();
    ASSERT_EQ(reports.size(), 3u);
    // The stream's upload may have reached the context first.
    std::sort(reports.begin(), reports.end(),
              [](const auto& left, const auto& right) { return left.body.size() < right.body.size(); });
    // What the store should have received, beside the envelope it should make of it, from small to
    // large like the sorted reports. The two differ for the gzipped upload alone.
    const std::vector<std::pair<std::string, std::string>> bodies{{gzipped.output, eventEnvelope()},
                                                                  {eventEnvelope(), eventEnvelope()},
                                                                  {attachmentEnvelope(), attachmentEnvelope()}};
    // The sorting relies on this: only if compression made the event smaller does index 0 stand
    // for the gzipped report.
    ASSERT_LT(gzipped.output.size(), eventEnvelope().size());
    for (size_t index = 0; index < reports.size(); ++index) {
        SCOPED_TRACE(index);
        const auto& headers = reports[index].headers;
        EXPECT_EQ(reports[index].body, bodies[index].first);
        EXPECT_EQ(reports[index].envelope, bodies[index].second);
        const auto has = [&](const std::string& name, const std::string& value) {
            return std::find(headers.begin(), headers.end(), std::pair{name, value}) != headers.end();
        };
        EXPECT_TRUE(has("authorization", "Bearer " + keys[0]));
        // Checks both ways: the gzipped report carries the encoding, and the other two must not.
        EXPECT_EQ(has("content-encoding", "gzip"), index == 0);
        EXPECT_TRUE(has("content-type", "application/x-sentry-envelope"));
    }
}

}  // namespace
