/*
 * Fetches with plumeo::fetchHTTPS from servers on this machine and checks that the caller gets the
 * body, or no body and a sentence saying what went wrong. A test first gives the FeedServer an
 * answer for a path, then fetches, then looks at the result and often at the requests the server
 * saw. The fixture's options accept the certificate of its own server; tests about size, time or
 * certificates change a copy of them. Where only the connection matters, a bare loopback socket
 * takes the server's place.
 */
#include "PlumeoMenu/Updates/HTTPSFetch.hpp"

#include "Platform/OwnedDescriptor.hpp"
#include "Support/FeedServer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <random>
#include <system_error>

using testing_support::FeedServer;

namespace {

constexpr const char* userAgent = "Pelmora Plumeo";
// 1,048,576 bytes. The sizes below are given relative to it, so that cap and cap + 1 lie on either
// side of the limit.
constexpr std::size_t cap = 1 << 20;

const std::string tooLarge = "The download is larger than allowed.";
const std::string notHTTPS = "The update address is not an https address.";
// Only the beginning of the sentence: the tests match it with StartsWith, so the text after it may
// vary, while the two sentences above must match whole.
const std::string certificateUnchecked = "The update server's certificate could not be checked";

// A TCP socket of ours on 127.0.0.1 at a free port: listening, to see
// whether anybody connected to it, or only bound, so that the system
// refuses every connection to its port.
class LoopbackSocket {
public:
    // Throws when any step fails, so a test never runs with a socket that has no port.
    // SOCK_NONBLOCK matters later: it lets somebodyConnected() return at once when nobody is
    // waiting.
    explicit LoopbackSocket(bool listening)
        : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        if (!socket_) throw std::system_error(errno, std::generic_category(), "socket");
        // The braces zero the address, and the port left at 0 asks the system to choose a free
        // one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The order counts: bind picks the port, getsockname then writes it over the address, and
        // listen runs only if asked for. The first failure skips the rest and leaves its errno for
        // the exception.
        if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            (listening && ::listen(socket_.get(), 8) != 0))
            throw std::system_error(errno, std::generic_category(), "bind, getsockname or listen");
        port_ = ntohs(address.sin_port);
    }

    int port() const { return port_; }

    // Whether a connection is waiting to be accepted: one made before now
    // is there, since connecting completes in the kernel.
    bool somebodyConnected() const {
        // With an empty queue accept4 fails at once instead of waiting, which gives false. A
        // connection it finds is taken off the queue, so a second call does not report the same
        // one again.
        const platform::OwnedDescriptor connection(
            ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return static_cast<bool>(connection);
    }

private:
    platform::OwnedDescriptor socket_;
    int port_ = 0;
};

FeedServer::Answer answer(int status, std::string body, FeedServer::Delivery delivery = FeedServer::Delivery::whole,
                          std::map<std::string, std::string> headers = {}) {
    FeedServer::Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.delivery = delivery;
    answer.headers = std::move(headers);
    return answer;
}

std::string randomBytes(std::size_t count) {
    // The fixed seed gives the same bytes on every run with the same standard library, so a
    // failure can be repeated. The range takes in zero bytes, which would expose code that treats
    // the body as a C string.
    std::mt19937 generator(20250618);
    // Drawn as int because the standard does not allow character types for this distribution.
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(count, '\0');
    for (char& each : bytes) each = static_cast<char>(byte(generator));
    return bytes;
}

class HTTPSFetchTest : public testing::Test {
protected:
    // Returned by value, so a test can change its copy without touching what fetch() uses.
    plumeo::FetchOptions options() const {
        plumeo::FetchOptions options;
        options.userAgent = userAgent;
        options.maxBytes = cap;
        options.finishWithin = std::chrono::seconds(30);
        options.caFile = server.caFile();
        return options;
    }

    // The path needs its leading slash, since it is appended directly to the base URL.
    plumeo::Fetched fetch(const std::string& path) const {
        return plumeo::fetchHTTPS(server.baseURL() + path, options());
    }

    // GoogleTest builds the fixture anew for each test, so answers and recorded requests do not
    // carry over from one test to the next.
    FeedServer server;
};

TEST_F(HTTPSFetchTest, TheBodyOfA200ComesBackAndTheRequestCarriesTheUserAgent) {
    server.answer("/feed.json", answer(200, R"({"items":[]})"));

    const auto fetched = fetch("/feed.json");

    EXPECT_EQ(fetched.body, R"({"items":[]})");
    EXPECT_EQ(fetched.problem, "");
    // ElementsAre also fixes the number of requests: a second one, such as a retry, would fail
    // here.
    EXPECT_THAT(server.requests(), testing::ElementsAre(FeedServer::Request{"/feed.json", userAgent}));
}

TEST_F(HTTPSFetchTest, ABinaryBodyOfSomeMegabytesComesBackWholeWithOrWithoutItsLength) {
    const std::string bytes = randomBytes(3 * cap);
    auto options = this->options();
    // The body is 3,145,728 bytes, over the usual cap, so the limit has to be raised.
    options.maxBytes = 4 * cap;
    for (const auto delivery : {FeedServer::Delivery::whole, FeedServer::Delivery::withoutLength}) {
        server.answer("/app.tar", answer(200, bytes, delivery));

        const auto fetched = plumeo::fetchHTTPS(server.baseURL() + "/app.tar", options);

        ASSERT_TRUE(fetched.body) << fetched.problem;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on a
        // failure.
        EXPECT_TRUE(*fetched.body == bytes) << "the body differs, " << fetched.body->size() << " bytes";
    }
}

TEST_F(HTTPSFetchTest, TheCapHoldsWhetherOrNotTheServerGivesTheLength) {
    struct Case {
        std::size_t size;
        FeedServer::Delivery delivery;
        bool fits;
    };
    // A body of exactly the cap still fits, and 1,048,577 bytes is one too many. Without a length,
    // the excess can only be noticed while the body arrives.
    const Case cases[] = {
        {cap, FeedServer::Delivery::whole, true},
        {cap, FeedServer::Delivery::withoutLength, true},
        {cap + 1, FeedServer::Delivery::whole, false},
        {cap + 1, FeedServer::Delivery::withoutLength, false},
        {4 * cap, FeedServer::Delivery::withoutLength, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(testing::Message() << each.size << " bytes, delivery " << static_cast<int>(each.delivery));
        server.answer("/app.tar", answer(200, std::string(each.size, 'x'), each.delivery));

        const auto fetched = fetch("/app.tar");

        if (each.fits) {
            ASSERT_TRUE(fetched.body) << fetched.problem;
            EXPECT_EQ(fetched.body->size(), each.size);
        } else {
            EXPECT_EQ(fetched.body, std::nullopt);
            EXPECT_EQ(fetched.problem, tooLarge);
        }
    }
}

// The body never comes: only the announced length can refuse it in time.
TEST_F(HTTPSFetchTest, ALengthOverTheCapIsRefusedBeforeTheBodyNeverBlock) {
    // The headers announce 1,048,577 bytes. Waiting for them would end at the time limit with
    // another sentence than the one expected below.
    server.answer("/app.tar", answer(200, "", FeedServer::Delivery::headersOnly,
                                     {{"Content-Length", std::to_string(cap + 1)}}));

    const auto fetched = plumeo::fetchHTTPS(server.baseURL() + "/app.tar", options());

    EXPECT_EQ(fetched.body, std::nullopt);
    EXPECT_EQ(fetched.problem, tooLarge);
}

TEST_F(HTTPSFetchTest, OnlyHTTPSAddressesAreFetchedAndOthersConnectNowhere) {
    const LoopbackSocket listening(true);
    const std::string hostAndPort = "127.0.0.1:" + std::to_string(listening.port());
    // Broken, a fetch would wait here for an answer that never comes.
    auto options = this->options();
    options.finishWithin = std::chrono::seconds(2);
    // The upper-case scheme shows that spelling does not get an address through. The last element
    // is made a std::string so that the whole list has one type.
    for (const auto& url : {"http://" + hostAndPort + "/feed.json", "HTTP://" + hostAndPort + "/feed.json",
                            "ftp://" + hostAndPort + "/feed.json", std::string("file:///etc/hostname")}) {
        SCOPED_TRACE(url);

        const auto fetched = plumeo::fetchHTTPS(url, options);

        EXPECT_EQ(fetched.body, std::nullopt);
        EXPECT_EQ(fetched.problem, notHTTPS);
        EXPECT_FALSE(listening.somebodyConnected());
    }
}

TEST_F(HTTPSFetchTest, ACertificateTheSystemDoesNotKnowIsRefused) {
    server.answer("/feed.json", answer(200, "{}"));
    auto options = this->options();
    options.caFile.reset();

    const auto fetched = plumeo::fetchHTTPS(server.baseURL() + "/feed.json", options);

    EXPECT_EQ(fetched.body, std::nullopt);
    EXPECT_THAT(fetched.problem, testing::StartsWith(certificateUnchecked));
    // No request was recorded, so the refusal came before the path was sent.
    EXPECT_THAT(server.requests(), testing::IsEmpty());
}

TEST_F(HTTPSFetchTest, ACertificateOutsideTheCAFileIsRefused) {
    server.answer("/feed.json", answer(200, "{}"));
    // A second server only for its CA file. The test needs the two servers to have different
    // authorities; with a shared one the fetch would succeed.
    const FeedServer another;
    auto options = this->options();
    options.caFile = another.caFile();

    const auto fetched = plumeo::fetchHTTPS(server.baseURL() + "/feed.json", options);

    EXPECT_EQ(fetched.body, std::nullopt);
    EXPECT_THAT(fetched.problem, testing::StartsWith(certificateUnchecked));
    EXPECT_THAT(server.requests(), testing::IsEmpty());
}

TEST(HTTPSFetch, ACertificateForAnotherNameIsRefused) {
    FeedServer localhostOnly("DNS:localhost");
    localhostOnly.answer("/feed.json", answer(200, "{}"));
    plumeo::FetchOptions options;
    options.maxBytes = cap;
    options.caFile = localhostOnly.caFile();

    // Both fetches go to the same server with the same CA file and differ only in the host name.
    // The one by name must succeed, which shows that the other fails because of the name and not
    // the authority.
    const auto byAddress = plumeo::fetchHTTPS(localhostOnly.baseURL() + "/feed.json", options);
    const auto byName = plumeo::fetchHTTPS(localhostOnly.localhostURL() + "/feed.json", options);

    EXPECT_EQ(byAddress.body, std::nullopt);
    EXPECT_THAT(byAddress.problem, testing::StartsWith(certificateUnchecked));
    EXPECT_EQ(byName.body, "{}") << byName.problem;
}

TEST_F(HTTPSFetchTest, ARedirectIsNotFollowed) {
    // The target would answer with a real body, so following the redirect would show in the
    // result.
    server.answer("/elsewhere.tar", answer(200, "elsewhere"));
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server.answer("/app.tar", answer(status, "", FeedServer::Delivery::whole,
                                         {{"Location", server.baseURL() + "/elsewhere.tar"}}));

        const auto fetched = fetch("/app.tar");

        EXPECT_EQ(fetched.body, std::nullopt);
        EXPECT_EQ(fetched.problem, "The update server sent the download elsewhere.");
    }
    // The record covers all five fetches, so a visit to the other path shows even if its body was
    // thrown away.
    for (const auto& request : server.requests()) EXPECT_EQ(request.path, "/app.tar");
}

TEST_F(HTTPSFetchTest, NoStatusButA200GivesABody) {
    // 201 and 204 count as success in HTTP, yet they are refused like the errors. A 204 may not
    // carry a body, hence the empty one.
    for (const int status : {201, 204, 404, 500}) {
        SCOPED_TRACE(status);
        server.answer("/feed.json", answer(status, status == 204 ? "" : "not the feed"));

        const auto fetched = fetch("/feed.json");

        EXPECT_EQ(fetched.body, std::nullopt);
        EXPECT_EQ(fetched.problem, "The update server did not send the file (status " + std::to_string(status) + ").");
    }
}

TEST_F(HTTPSFetchTest, AServerThatNeverAnswersRunsOutOfTimeNeverBlock) {
    server.answer("/feed.json", answer(200, "{}", FeedServer::Delivery::never));
    auto options = this->options();
    // Shortened from the fixture's 30 seconds, since the test has to wait the whole time out.
    options.finishWithin = std::chrono::seconds(1);

    const auto fetched = plumeo::fetchHTTPS(server.baseURL() + "/feed.json", options);

    EXPECT_EQ(fetched.body, std::nullopt);
    EXPECT_EQ(fetched.problem, "The update server did not answer in time.");
}

TEST(HTTPSFetch, ARefusedConnectionGivesItsProblem) {
    // Keeps the port taken until the test ends, so no other program can start listening there
    // before the fetch.
    const LoopbackSocket closed(false);

    const auto url = "https://127.0.0.1:" + std::to_string(closed.port()) + "/feed.json";
    plumeo::FetchOptions options;
    options.maxBytes = cap;

    const auto fetched = plumeo::fetchHTTPS(url, options);

    EXPECT_EQ(fetched.body, std::nullopt);
    EXPECT_EQ(fetched.problem, "The update server could not be reached.");
}

}  // namespace
