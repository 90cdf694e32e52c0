#include "RelayoCore/CrashReports/CrashReports.hpp"

#include "RelayoCore/AgentKeyError.hpp"
#include "RelayoCore/API/CurlTransport.hpp"
#include "RelayoCore/API/RelayoAPI.hpp"
#include "RelayoCore/API/ServerError.hpp"

#include "Support/StandInStore.hpp"
#include "Support/TestSupport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using relayo::AgentKeyError;
using relayo::CrashReportDelivery;
using relayo::CrashReportHold;
using relayo::ServerError;
using testing_support::StandInStore;
using namespace std::chrono_literals;

namespace crash_reports = relayo::crash_reports;

TEST(CrashReports, ThePlaceholderAddressNamesAHostThatCannotExist) {
    const std::string host = crash_reports::sentryHost();
    // The .invalid ending is reserved and is not given out in public DNS, so a report aimed at
    // this address finds no real host.
    EXPECT_TRUE(host.ends_with(".invalid")) << host;
    EXPECT_EQ(crash_reports::dsn, "https://kestra@" + host + "/1");
}

TEST(CrashReports, PathsInAHomeFolderLoseTheAccountName) {
    // Only a path that begins with /Users/ or /home/ and a non-empty name changes, and only that
    // first name: /home/anna/Users/bob keeps bob. Text or a newline before the prefix leaves the
    // string alone, so the match is tied to the start of the string, not of a line. /homes/ shows
    // that the whole folder name must match.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/Users/anna/Library/Logs/x.log", "/Users/~/Library/Logs/x.log"},
        {"/Users/anna", "/Users/~"},
        {"/home/anna/.cache/co.pelmora.relayo/x", "/home/~/.cache/co.pelmora.relayo/x"},
        {"/home/anna/Users/bob", "/home/~/Users/bob"},
        {"/Users/anna/home/bob", "/Users/~/home/bob"},
        {"at /Users/anna/x", "at /Users/anna/x"},
        {"\n/home/anna/x", "\n/home/anna/x"},
        {"/Users//x", "/Users//x"},
        {"/Users/", "/Users/"},
        {"/usr/lib/x", "/usr/lib/x"},
        {"/homes/anna/x", "/homes/anna/x"},
        {"", ""},
    };
    for (const auto& [path, scrubbed] : cases) EXPECT_EQ(crash_reports::withoutAccountName(path), scrubbed) << path;
}

TEST(CrashReportDelivery, IsLaterOnlyForFailuresThatPass) {
    // crashReportDelivery takes an exception pointer, so each reason is wrapped as if it had been
    // thrown and caught.
    const auto server = [](ServerError::Reason reason) {
        return std::make_exception_ptr(ServerError{std::move(reason)});
    };
    const auto other = [&](int status, std::optional<std::string> code) {
        return server(ServerError::Other{status, std::move(code), "Said so."});
    };
    const auto later = CrashReportDelivery::tryLater;
    const auto done = CrashReportDelivery::done;
    // A known error code outweighs the status: route_not_found is retried even with 400, and
    // crash_report_too_large is finished even with 500. Without a code the status decides, so 404,
    // 500 and 503 are retried while 400, 403 and 499 are not. An unfamiliar code counts as final,
    // even with 503.
    const std::vector<std::pair<std::exception_ptr, CrashReportDelivery>> cases{
        {std::make_exception_ptr(AgentKeyError(AgentKeyError::Kind::notPaired)), later},
        {std::make_exception_ptr(AgentKeyError(AgentKeyError::Kind::pairingChanged)), later},
        {server(ServerError::RateLimited{120}), later},
        {server(ServerError::RateLimited{std::nullopt}), later},
        {server(ServerError::Unreachable{}), later},
        {other(502, "crash_report_forward_failed"), later},
        {other(404, "route_not_found"), later},
        {other(400, "route_not_found"), later},
        {other(500, std::nullopt), later},
        {other(503, std::nullopt), later},
        {other(404, std::nullopt), later},
        {other(413, "crash_report_too_large"), done},
        {other(500, "crash_report_too_large"), done},
        {other(400, "invalid_envelope"), done},
        {other(503, "crash_reports_not_configured"), done},
        {other(503, "something_new"), done},
        {other(400, std::nullopt), done},
        {other(403, std::nullopt), done},
        {other(499, std::nullopt), done},
        {server(ServerError::UnexpectedResponse{}), done},
        {server(ServerError::DeviceRemoved{"Removed."}), done},
        {server(ServerError::UpdateRequired{}), done},
        {server(ServerError::OstrelInactive{}), done},
        {std::make_exception_ptr(relayo::Cancelled()), done},
        {std::make_exception_ptr(std::runtime_error("odd")), done},
    };
    for (size_t index = 0; index < cases.size(); ++index) {
        // An exception pointer prints nothing useful, so the row's index identifies a failing
        // case.
        SCOPED_TRACE(index);
        EXPECT_EQ(relayo::crashReportDelivery(cases[index].first), cases[index].second);
    }
}

TEST(CrashReportHold, HoldsForTheWaitTheServerAskedFor) {
    const platform::Date now = testing_support::at("2025-06-18T09:30:00Z");
    CrashReportHold hold;
    EXPECT_FALSE(hold.isHolding(now));

    // The hold covers its start but not its end: with 120 seconds it still holds at 119.999999 and
    // is over at exactly 120.
    hold.holdAfter(now, 120);
    EXPECT_TRUE(hold.isHolding(now));
    EXPECT_TRUE(hold.isHolding(now + 119s + 999'999us));
    EXPECT_FALSE(hold.isHolding(now + 120s));

    // Without a wait from the server the hold lasts 60 seconds. It also replaces the earlier hold,
    // which would otherwise still be running at 60 seconds.
    hold.holdAfter(now, std::nullopt);
    EXPECT_TRUE(hold.isHolding(now + 59s));
    EXPECT_FALSE(hold.isHolding(now + 60s));

    // A wait of zero ends the hold at the moment it starts, and so also clears the 60-second hold
    // set above.
    hold.holdAfter(now, 0);
    EXPECT_FALSE(hold.isHolding(now));
}

// A retry-after far beyond what a date holds must not wrap around into the
// past (or be undefined): the hold lasts to the last date there is.
TEST(CrashReportHold, AWaitBeyondAnyDateHoldsForEver) {
    const platform::Date now = testing_support::at("2025-06-18T09:30:00Z");
    // The last value is the narrow case: 9.3e12 seconds are 9.3e18 microseconds, just above the
    // 64-bit limit of about 9.22e18. The other two are far outside what an integer count can hold,
    // so the limit has to be applied before converting.
    for (const double seconds : {1e30, std::numeric_limits<double>::infinity(), 9.3e12}) {
        SCOPED_TRACE(seconds);
        CrashReportHold hold;
        hold.holdAfter(now, seconds);
        EXPECT_TRUE(hold.isHolding(now + std::chrono::years(100'000)));
        // The end of a hold is not part of it, so the latest moment that can be checked is one
        // microsecond before the last date.
        EXPECT_TRUE(hold.isHolding(platform::Date::max() - 1us));
    }
    // Comparing addresses shows that both calls return the same object, so a hold set through one
    // caller is seen by the others.
    EXPECT_EQ(&CrashReportHold::process(), &CrashReportHold::process());
}

TEST(CrashReportEnvelope, AStreamIsReadToItsEnd) {
    std::string envelope = R"({"event_id":"9ec79c33ec9942ab8353589fcb2e04dc","dsn":")" +
                           std::string(crash_reports::dsn) + "\"}\n{\"type\":\"attachment\",\"length\":200000}\n";
    // Since 7 and 256 share no factor, every 256 bytes in a row contain each value once, NUL and
    // newline included. A reader that stopped at either would return too little.
    for (size_t index = 0; envelope.size() < 200'000; ++index) envelope += static_cast<char>(index * 7 % 256);
    testing_support::Pipe pipe;
    // The envelope is larger than a pipe usually buffers, so writing it on this thread could block
    // before reading starts. Closing the writing end is what gives the reader its end of file.
    std::thread writer([&] {
        pipe.write(envelope);
        pipe.closeWriting();
    });
    const auto read = crash_reports::readEnvelope(pipe.reading);
    // Joined before the assertion, because a failed ASSERT returns at once and destroying a thread
    // that is still joinable ends the process.
    writer.join();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, envelope);
}

// Bytes came, then a read failed: what came is not the envelope.
TEST(CrashReportEnvelope, AReadErrorGivesNoEnvelopeNeverBlock) {
    testing_support::Pipe pipe;
    // The writing end stays open, so once the 1,000 bytes are read the next read fails with EAGAIN
    // instead of reporting the end. Without O_NONBLOCK it would wait for ever.
    ASSERT_EQ(::fcntl(pipe.reading, F_SETFL, ::fcntl(pipe.reading, F_GETFL) | O_NONBLOCK), 0);
    pipe.write(std::string(1'000, 'e'));
    EXPECT_EQ(crash_reports::readEnvelope(pipe.reading), std::nullopt);

    testing_support::TemporaryFolder folder;
    // A directory can be opened for reading, but read() on it fails, which covers an error before
    // the first byte.
    const int directory = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    EXPECT_EQ(crash_reports::readEnvelope(directory), std::nullopt);
    ::close(directory);
}

class CrashReportRoute : public testing::Test {
protected:
    static constexpr const char* path = "/base/api/relayo/crash-reports";

    StandInStore store;
    relayo::RelayoAPI api{store.origin() + "/base/", "2.3 (41)", std::make_shared<relayo::CurlTransport>()};
    const relayo::DeviceKey key{"k-7Hq2"};
};

TEST_F(CrashReportRoute, PassesTheEnvelopeAndItsEncodingOn) {
    const std::string envelope =
        "{\"event_id\":\"9ec79c33ec9942ab8353589fcb2e04dc\"}\n{\"type\":\"event\",\"length\":2}\n{}\n";
    const auto gzipped = testing_support::runProcess("/usr/bin/gzip", {"-c"}, envelope);
    ASSERT_EQ(gzipped.status, 0);
    // Makes sure that the compressed body contains a NUL, so that code treating it as a C string
    // would cut it short and fail the comparison below.
    ASSERT_NE(gzipped.output.find('\0'), std::string::npos);

    struct Case {
        std::string bytes;
        std::optional<std::string> encoding;
    };
    for (const auto& [bytes, encoding] : {Case{gzipped.output, "gzip"}, Case{envelope, std::nullopt}}) {
        // The answer's body is not read.
        store.script(path, StandInStore::Answer(200, {{"content-type", "text/plain"}}, "not JSON"));
        EXPECT_NO_THROW(api.perform(api.sendCrashReport(bytes, encoding, key)));
    }

    const auto requests = store.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Header order matters in this comparison. The content encoding stands last so that it can be
    // removed after the first request, as the second one is sent without an encoding and must not
    // name one.
    StandInStore::Headers expected{{"x-relayo-version", "2.3 (41)"},
                                   {"accept", "application/json"},
                                   {"authorization", "Bearer k-7Hq2"},
                                   {"content-type", "application/x-sentry-envelope"},
                                   {"content-encoding", "gzip"}};
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, path);
        auto headers = request.headers;
        // The host varies with the store's port and the length with the body, so both are left out
        // of the comparison.
        std::erase_if(headers,
                      [](const auto& header) { return header.first == "host" || header.first == "content-length"; });
        EXPECT_EQ(headers, expected);
        expected.pop_back();
    }
    EXPECT_EQ(requests[0].body, gzipped.output);
    EXPECT_EQ(requests[1].body, envelope);
    // Checked on the call as built, without sending it.
    EXPECT_EQ(api.sendCrashReport(envelope, std::nullopt, key).request.timeout, 14s);
}

TEST_F(CrashReportRoute, RefusalsDecideWhetherTheEnvelopeIsKept) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        StandInStore::Headers headers;
        // Empty when the call is expected to succeed without throwing.
        std::optional<ServerError> error;
        CrashReportDelivery delivery;
    };
    const std::vector<Case> cases{
        {"too large",
         413,
         R"({"ok": false, "error": "crash_report_too_large"})",
         {},
         ServerError{ServerError::Other{413, "crash_report_too_large", std::nullopt}},
         CrashReportDelivery::done},
        {"no route",
         404,
         R"({"ok": false, "error": "route_not_found"})",
         {},
         ServerError{ServerError::Other{404, "route_not_found", std::nullopt}},
         CrashReportDelivery::tryLater},
        {"an older server",
         404,
         "<html>Not Found</html>",
         {},
         ServerError{ServerError::Other{404, std::nullopt, std::nullopt}},
         CrashReportDelivery::tryLater},
        {"rate limited",
         429,
         R"({"ok": false, "error": "crash_report_upstream_rate_limited"})",
         {{"retry-after", "120"}},
         ServerError{ServerError::RateLimited{120}},
         CrashReportDelivery::tryLater},
        {"created", 201, "", {}, std::nullopt, CrashReportDelivery::done},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        auto headers = testCase.headers;
        // Every answer claims to be JSON, even the HTML page and the empty one. The missing error
        // code in the HTML case must therefore come from reading the body, not from its declared
        // type.
        headers.emplace_back("content-type", "application/json");
        store.script(path, StandInStore::Answer(testCase.status, headers, testCase.body));
        std::optional<ServerError> error;
        // Stays as it is when nothing is thrown: an accepted envelope needs no second attempt.
        CrashReportDelivery delivery = CrashReportDelivery::done;
        try {
            api.perform(api.sendCrashReport("{}\n", std::nullopt, key));
        } catch (const ServerError& thrown) {
            error = thrown;
            // Must be called inside the handler, as std::current_exception() is null once the
            // handler has been left.
            delivery = relayo::crashReportDelivery(std::current_exception());
        }
        EXPECT_EQ(error, testCase.error);
        EXPECT_EQ(delivery, testCase.delivery);
    }
}
