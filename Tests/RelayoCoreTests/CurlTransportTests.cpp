#include "RelayoCore/API/CurlTransport.hpp"

#include "Support/StandInStore.hpp"
#include "Support/TestSupport.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>

using relayo::CurlTransport;
using relayo::HTTPHeaders;
using relayo::HTTPRequest;
using relayo::HTTPResponse;
using relayo::TransportFailure;
using relayo::TransportResult;
using testing_support::ScopedEnvironment;
using testing_support::StandInStore;
using Answer = StandInStore::Answer;
using namespace std::chrono_literals;

namespace {

// A transport failure is recorded without stopping the test, and the empty response returned then
// makes the caller's own checks fail as well.
HTTPResponse responseOf(const TransportResult& result) {
    if (const auto* failure = std::get_if<TransportFailure>(&result)) {
        ADD_FAILURE() << "no answer: " << failure->message;
        return {};
    }
    return std::get<HTTPResponse>(result);
}

// Gives nothing when an answer came, whatever its status, so a 404 does not count as a failure
// here.
std::optional<TransportFailure::Kind> failureOf(const TransportResult& result) {
    if (const auto* failure = std::get_if<TransportFailure>(&result)) return failure->kind;
    return std::nullopt;
}

// The headers as the store read them, names in lower case, without the two
// that libcurl always writes itself.
StandInStore::Headers ownHeaders(const StandInStore::Request& request) {
    StandInStore::Headers headers;
    for (const auto& [name, value] : request.headers)
        if (name != "host" && name != "content-length") headers.emplace_back(name, value);
    return headers;
}

// Returns the first match and compares exactly, so names are passed in lower case, as the store
// records them.
std::optional<std::string> headerOf(const StandInStore::Headers& headers, const std::string& name) {
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return std::nullopt;
}

// Bytes of every value, NUL and bytes that are not UTF-8 among them.
std::string everyByte(std::size_t length) {
    std::string bytes(length, '\0');
    // Index 1 gives 7 and index 37 gives 259 % 256 = 3. As 7 and 256 share no factor, any 256
    // neighbouring bytes cover every value.
    for (std::size_t index = 0; index < length; ++index) bytes[index] = static_cast<char>(index * 7 % 256);
    return bytes;
}

// Sends the request, calling back when it completes, and measures from
// a chosen moment until then.
struct Pending {
    std::promise<TransportResult> result;
    // Initialised from the promise above, so the two must stay in this order.
    std::future<TransportResult> future = result.get_future();
    // Atomic because the completion may write it on the transport's thread while the test reads it
    // on its own.
    std::atomic<std::chrono::steady_clock::time_point> completedAt{};

    // The callback keeps a pointer to this object, so a Pending must stay in place and outlive its
    // request. It can be completed only once, as a second set_value would throw.
    relayo::Transport::Completion completion() {
        return [this](TransportResult outcome) {
            // Stored before the promise is fulfilled, so whoever sees the future ready also sees
            // the time.
            completedAt = std::chrono::steady_clock::now();
            result.set_value(std::move(outcome));
        };
    }
};

// The transport is declared after the store and is therefore destroyed first, so its connections
// end while the server still exists.
class CurlTransportTest : public testing::Test {
protected:
    // An address under a base with a path, as the store service's routes are.
    std::string address(const std::string& path) const { return store.origin() + "/base/" + path; }

    HTTPRequest get(const std::string& path, std::chrono::milliseconds timeout = 10s) const {
        return {"GET", address(path), {}, "", timeout};
    }

    StandInStore store;
    CurlTransport transport;
};

TEST_F(CurlTransportTest, SendsTheMethodAddressHeadersAndBodyExactly) {
    // The empty value is a case of its own: libcurl drops a header given as a name and a colon
    // with nothing after it, unless it is written in a special form.
    const HTTPHeaders headers{{"x-relayo-version", "1.4 (77)"},
                              {"accept", "application/json"},
                              {"authorization", "Bearer k-123"},
                              {"x-empty", ""},
                              {"content-type", "application/json"}};
    const std::vector<HTTPRequest> requests{
        {"GET", address("api/relayo/jobs?wait=25"), headers, "", 10s},
        {"POST", address("api/relayo/heartbeat"), headers, "", 10s},
        {"POST", address("api/relayo/pairing/lookup"), headers, R"({"code":"ABCD-2345"})", 10s},
        {"PUT", address("api/relayo/printers"), headers, everyByte(300'000), 10s},
    };
    // Nothing is scripted for these paths, and the store answers 404. The status shows only that a
    // full exchange took place; the checks on the request follow below.
    for (const auto& request : requests)
        EXPECT_EQ(responseOf(transport.send(request)).status, 404) << request.method << " " << request.url;

    const auto received = store.requests();
    ASSERT_EQ(received.size(), requests.size());
    StandInStore::Headers expected;
    for (const auto& header : headers) expected.emplace_back(header.name, header.value);
    for (std::size_t index = 0; index < requests.size(); ++index) {
        SCOPED_TRACE(requests[index].method + " " + requests[index].url);
        EXPECT_EQ(received[index].method, requests[index].method);
        // Cutting off the origin leaves the path with its query, such as
        // /base/api/relayo/jobs?wait=25, so a changed or dropped query fails too.
        EXPECT_EQ(received[index].path, requests[index].url.substr(store.origin().size()));
        EXPECT_EQ(ownHeaders(received[index]), expected);
        EXPECT_EQ(received[index].body, requests[index].body);
    }
    // A GET without a body says nothing of one; a POST without one says it is empty.
    EXPECT_EQ(headerOf(received[0].headers, "content-length"), std::nullopt);
    // The server must see an explicit zero, as a POST without a length could leave it unsure
    // whether a body follows.
    EXPECT_EQ(headerOf(received[1].headers, "content-length"), "0");
}

TEST_F(CurlTransportTest, AddsNoHeadersOfItsOwnBesidesHostAndLength) {
    EXPECT_EQ(responseOf(transport.send({"POST", address("x"), {}, "{}", 10s})).status, 404);
    const auto received = store.requests();
    ASSERT_EQ(received.size(), 1u);
    // Left to itself, libcurl sends an Accept header and gives a posted body a form content type,
    // so the transport has to suppress both.
    EXPECT_EQ(ownHeaders(received[0]), StandInStore::Headers{});
}

TEST_F(CurlTransportTest, AnswersComeBackWhole) {
    // The odd header value has a colon and two spaces inside, so splitting at the wrong colon or
    // squeezing spaces would show. The last body has NULs and spans many reads.
    const std::vector<Answer> answers{
        {200, {{"Content-Type", "application/json"}}, R"({"updateRequired":false})"},
        {200, {}, ""},
        {404, {{"Content-Type", "text/html"}}, "<html><body>Not Found</body></html>"},
        {429, {{"Retry-After", "120"}, {"X-Second", "a:b  c"}}, R"({"ok":false,"error":"pairing_rate_limited"})"},
        {200, {{"Content-Type", "application/pdf"}}, everyByte(2'000'000)},
    };
    for (const auto& answer : answers) {
        store.script("/base/answer", answer);
        HTTPRequest request = get("answer");
        // 64 MiB, well above the largest body here, so that the limit plays no part in this test.
        request.answerLimit = 64 << 20;  // a label's
        const auto response = responseOf(transport.send(request));
        EXPECT_EQ(response.status, answer.status);
        EXPECT_EQ(response.body, answer.body);
        // The scripted headers, in their order, among those the server adds.
        HTTPHeaders scripted;
        // These names are compared in the spelling the server sent, unlike request headers, which
        // the store records in lower case.
        for (const auto& header : response.headers)
            if (header.name != "Server" && header.name != "Date" && header.name != "Content-Length")
                scripted.push_back(header);
        HTTPHeaders expected;
        for (const auto& [name, value] : answer.headers) expected.push_back({name, value});
        EXPECT_EQ(scripted, expected);
    }
}

TEST_F(CurlTransportTest, AnswersAreTakenUpToTheRequestsLimit) {
    constexpr std::size_t limit = 100'000;
    const auto announced = [](std::uint64_t bytes) {
        return StandInStore::Headers{{"Content-Length", std::to_string(bytes)}};
    };
    // Each limit is tried exactly and one byte over, with and without an announced length. An
    // announced length can be judged before the body arrives; otherwise the bytes have to be
    // counted as they come.
    struct Case {
        const char* what;
        Answer answer;
        std::size_t limit;
        std::optional<std::size_t> taken;  // none: too large
    };
    const std::size_t standing = HTTPRequest::defaultAnswerLimit;
    const std::vector<Case> cases{
        {"at the limit", Answer::streamed(limit), limit, limit},
        {"at the limit, announced", Answer::streamed(limit, announced(limit)), limit, limit},
        {"a byte over", Answer::streamed(limit + 1), limit, std::nullopt},
        {"a byte over, announced", Answer::streamed(limit + 1, announced(limit + 1)), limit, std::nullopt},
        {"at the default limit", Answer::streamed(standing), standing, standing},
        {"a byte over the default limit", Answer::streamed(standing + 1), standing, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        store.script("/base/answer", testCase.answer);
        HTTPRequest request = get("answer");
        // Cases at the default leave the field untouched, so they test the value a request starts
        // with and not one that was set.
        if (testCase.limit != standing) request.answerLimit = testCase.limit;
        const auto result = transport.send(request);
        if (testCase.taken) {
            // Streamed answers consist of the letter x, so length and content are both checked.
            EXPECT_EQ(responseOf(result).body, std::string(*testCase.taken, 'x'));
        } else {
            EXPECT_EQ(failureOf(result), TransportFailure::Kind::tooLarge);
        }
    }
}

// An endless answer cannot fill memory: the transfer ends once the body
// passes the limit (at once, when its announced length does), and the
// connection is closed rather than read to its end.
TEST_F(CurlTransportTest, AnAnswerLongerThanTheLimitEndsTheTransfer) {
    constexpr std::size_t limit = 100'000;
    // 1 GiB, much more than is allowed through: the bound below is 100,000 + 67,108,864 bytes,
    // about a sixteenth of it. The slack is wide because the server can hand bytes to the system's
    // buffers that the client does not read.
    constexpr std::uint64_t endless = std::uint64_t{1} << 30;
    const std::vector<Answer> answers{
        Answer::streamed(endless),
        Answer::streamed(endless, {{"Content-Length", std::to_string(endless)}}),
    };
    int request = 0;
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.headers.empty() ? "streamed" : "announced");
        store.script("/base/answer", answer);
        HTTPRequest limited = get("answer");
        limited.answerLimit = limit;
        EXPECT_EQ(failureOf(transport.send(limited)), TransportFailure::Kind::tooLarge);
        // The store counts streams from 1, so the counter is raised before use and stays in step
        // with the loop.
        const auto stream = store.waitForStreamEnd(++request);
        ASSERT_TRUE(stream.has_value());
        // The server could not send everything, which shows that the connection was closed instead
        // of being drained.
        EXPECT_FALSE(stream->whole);
        // Beyond the limit, only what the connection's buffers took in.
        EXPECT_LT(stream->sent, limit + (std::uint64_t{64} << 20));
    }
}

TEST_F(CurlTransportTest, RedirectsAreNotFollowed) {
    store.script("/base/old", {302, {{"Location", "/base/new"}}, ""});
    store.script("/base/new", {200, {}, "followed"});
    const auto response = responseOf(transport.send(get("old")));
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.body, "");
    // The body alone would not show a redirect that was followed and then thrown away; the request
    // count does.
    ASSERT_EQ(store.requests().size(), 1u);
}

// A port on this machine that refuses connections: bound, but not listening.
class RefusingPort {
public:
    // Port 0 is left in the address, so the system picks a free one, and getsockname then reads
    // back which. The socket was already created by its member initialiser before this body runs.
    // Keeping it bound stops another program from taking the port and answering on it.
    RefusingPort() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (descriptor_ < 0 || ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no port to refuse connections on");
        // The port is stored in network byte order and has to be converted before it goes into a
        // URL.
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(descriptor_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int port() const { return port_; }

private:
    int descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port_ = 0;
};

TEST_F(CurlTransportTest, ConnectionsThatGiveNoAnswerAreUnreachable) {
    const RefusingPort refusing;
    struct Case {
        const char* what;
        std::optional<Answer> answer;
        HTTPRequest request;
    };
    // All four end in the same kind, though they fail at different stages: connecting, waiting for
    // the answer, reading it, and running out of time. In the last one the answer is held for 5
    // seconds while the request allows 300 milliseconds.
    const std::vector<Case> cases{
        {"refused",
         std::nullopt,
         {"GET", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/base/", {}, "", 10s}},
        {"dropped after the request", Answer::deliveredAs(Answer::Delivery::dropped), get("case")},
        {"not HTTP", Answer::deliveredAs(Answer::Delivery::notHTTP), get("case")},
        {"time-out", Answer::held("late", 5s), get("case", 300ms)},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        // The refused case never reaches the store, so there is nothing to script for it.
        if (testCase.answer) store.script("/base/case", *testCase.answer);
        EXPECT_EQ(failureOf(transport.send(testCase.request)), TransportFailure::Kind::unreachable);
    }
}

TEST_F(CurlTransportTest, HeaderBreakingTheRequestFailsBeforeSending) {
    // Covers a line break as CR LF, as LF alone and as CR alone, a NUL, and a break in the name
    // instead of the value. The NUL case passes its length of 5, since a plain literal would end
    // at the NUL and look valid.
    const std::vector<relayo::HTTPHeader> headers{
        {"authorization", "Bearer k\r\nx-injected: 1"}, {"x-relayo-version", "1.0\n"},    {"x-relayo-version", "1.0\r"},
        {"x-relayo-version", std::string("1.0\0x", 5)}, {"x-injected: 1\r\nx-name", "1"},
    };
    for (const auto& header : headers) {
        auto request = get("header");
        // The bad header comes second, so checking only the first would let it through.
        request.headers = {{"accept", "application/json"}, header};
        const auto result = transport.send(request);
        EXPECT_EQ(failureOf(result), TransportFailure::Kind::invalidRequest) << header.name;
    }
    EXPECT_TRUE(store.requests().empty());
}

TEST_F(CurlTransportTest, PlainHttpGoesOnlyToThisMachineAndNeverThroughAProxy) {
    // A proxy that would read any request sent on: addresses refused here
    // must not reach it, and this machine is reached directly.
    StandInStore proxy;
    // libcurl takes proxies from these variables by itself, so the transport has to switch that
    // off explicitly.
    const ScopedEnvironment httpProxy("http_proxy", proxy.origin());
    const ScopedEnvironment allProxy("ALL_PROXY", proxy.origin());
    const std::string port = std::to_string(store.port());

    for (const std::string& url : std::vector<std::string>{
             "http://192.0.2.1/base/", "http://example.com:" + port + "/base/",
             "http://127.0.0.1@192.0.2.1:" + port + "/base/", "http://[::ffff:192.0.2.1]/",
             "ftp://127.0.0.1:" + port + "/", "file:///etc/passwd", "127.0.0.1/base/", "not an address"}) {
        EXPECT_EQ(failureOf(transport.send({"GET", url, {}, "", 10s})), TransportFailure::Kind::invalidRequest) << url;
        // The same decision can be asked for without sending: a value means refused, and nullopt,
        // as below, means accepted.
        EXPECT_TRUE(CurlTransport::refusedAddress(url)) << url;
    }
    // Host names ignore case, and an address may end after the port without a slash.
    for (const std::string& url :
         std::vector<std::string>{"http://127.0.0.1:" + port + "/base/", "http://localhost:" + port + "/base/",
                                  "http://LOCALHOST:" + port}) {
        EXPECT_EQ(responseOf(transport.send({"GET", url, {}, "", 10s})).status, 404) << url;
        EXPECT_EQ(CurlTransport::refusedAddress(url), std::nullopt) << url;
    }
    EXPECT_EQ(store.requests().size(), 3u);
    EXPECT_TRUE(proxy.requests().empty());
}

TEST(CurlTransport, HttpsNeedsATrustedCertificate) {
    StandInStore store(StandInStore::Security::tls);
    const HTTPRequest request{"GET", store.origin() + "/base/", {}, "", 10s};

    // The store's certificate is trusted only through its own authority file, so this request
    // shows that the server works before the next one is refused.
    CurlTransport trustingItsAuthority({.caFile = store.caFile()});
    EXPECT_EQ(responseOf(trustingItsAuthority.send(request)).status, 404);

    CurlTransport trustingTheSystem;
    EXPECT_EQ(failureOf(trustingTheSystem.send(request)), TransportFailure::Kind::unreachable);
    // The second attempt failed during the TLS handshake, before any request was sent, so the
    // store has read only the first.
    EXPECT_EQ(store.requests().size(), 1u);
}

TEST_F(CurlTransportTest, CancellingAHeldRequestEndsItAtOnceAndClosesItsConnection) {
    store.script("/base/poll", Answer::held("late"));
    Pending pending;
    const auto id = transport.start(get("poll", 45s), pending.completion());
    // Without this wait the cancel could come before the request had gone out, which is a
    // different case with its own test below.
    store.waitForRequest(1);

    const auto cancelled = std::chrono::steady_clock::now();
    transport.cancel(id);
    ASSERT_EQ(pending.future.wait_for(10s), std::future_status::ready);
    // Measured to the moment the completion ran, so a delay in waking this thread is not counted.
    const auto took = std::chrono::duration<double, std::milli>(pending.completedAt.load() - cancelled).count();
    RecordProperty("cancelMilliseconds", std::to_string(took));
    EXPECT_EQ(failureOf(pending.future.get()), TransportFailure::Kind::cancelled);
    // Generous: the aim of a few milliseconds is measured by a benchmark.
    EXPECT_LT(took, 2000.0);
    EXPECT_TRUE(store.waitForClose(1));

    // A late cancel of a request that has ended changes nothing.
    transport.cancel(id);
    // Shows that the transport still works after both cancels.
    EXPECT_EQ(responseOf(transport.send(get("after"))).status, 404);
}

TEST_F(CurlTransportTest, HeldRequestsAnswerIndependently) {
    constexpr int count = 12;
    // Created at full size at once: completions point into these elements, so the vector must not
    // grow while requests are running.
    std::vector<Pending> pending(count);
    for (int index = 0; index < count; ++index) {
        const std::string path = "poll/" + std::to_string(index);
        // Each answer's body is its own path, so an answer delivered to the wrong request can be
        // recognised.
        store.script("/base/" + path, Answer::held(path));
        transport.start(get(path), pending[static_cast<std::size_t>(index)].completion());
    }
    // All twelve must be waiting at the server before the first is released. A transport that ran
    // them one after another would get stuck here.
    for (int request = 1; request <= count; ++request) store.waitForRequest(request);
    // Released from the last read to the first: each answer reaches its own request.
    const auto received = store.requests();
    for (auto request = received.rbegin(); request != received.rend(); ++request) {
        store.release(request->id);
        // The store may read the requests in another order than they were started, so the index is
        // taken from the path: /base/poll/7 gives 7.
        const std::size_t index = std::stoul(request->path.substr(request->path.rfind('/') + 1));
        ASSERT_EQ(pending[index].future.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(responseOf(pending[index].future.get()).body, "poll/" + std::to_string(index));
    }
}

TEST_F(CurlTransportTest, ARequestCancelledBeforeItWentOutIsNeverSent) {
    // The transport's thread is busy in a completion while the next request
    // is started and cancelled: both arrive together.
    std::promise<void> goOn;
    std::promise<void> inCompletion;
    Pending second;
    // This completion blocks the transport's thread until goOn is set, so nothing else can be sent
    // in the meantime.
    transport.start(get("first"), [&](TransportResult) {
        inCompletion.set_value();
        goOn.get_future().wait();
    });
    inCompletion.get_future().wait();
    // Both calls must return while that thread is blocked, so neither may wait for it; otherwise
    // the test would hang.
    transport.cancel(transport.start(get("second"), second.completion()));
    goOn.set_value();
    ASSERT_EQ(second.future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(failureOf(second.future.get()), TransportFailure::Kind::cancelled);
    // Only the first request arrived; the second was completed as cancelled without reaching the
    // server.
    ASSERT_EQ(store.requests().size(), 1u);
}

TEST(CurlTransport, EndingTheTransportCancelsWhatIsInFlight) {
    StandInStore store;
    store.script("/poll", Answer::held());
    // Declared outside the inner block because the transport's destructor still calls its
    // completion.
    Pending pending;
    {
        CurlTransport transport;
        transport.start({"GET", store.origin() + "/poll", {}, "", 45s}, pending.completion());
        store.waitForRequest(1);
    }
    // Waiting zero seconds only looks at the present state, so the completion must have run before
    // the destructor returned. A completion that came later could reach objects that no longer
    // exist.
    ASSERT_EQ(pending.future.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(failureOf(pending.future.get()), TransportFailure::Kind::cancelled);
    EXPECT_TRUE(store.waitForClose(1));
}

}  // namespace
