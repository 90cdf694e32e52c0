// The agent end to end: the stand-in host program runs it against the
// stand-in store over real HTTP, with a private keyring and, where printers
// matter, a private CUPS scheduler, in real time with a short heartbeat.

#include "RelayoCore/Support/SupportLogSubmission.hpp"

#include "Support/PrivateKeyring.hpp"
#include "Support/StandInHostFixture.hpp"
#include "Support/StandInHost.hpp"
#include "Support/StandInStore.hpp"
#include "Support/TestScheduler.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

using testing_support::PrivateKeyring;
using testing_support::StandInHost;
using testing_support::StandInStore;
using testing_support::TemporaryFolder;
using testing_support::TestScheduler;
using nlohmann::json;

namespace {

using StandInHostTest = testing_support::StandInHostFixture;
using testing_support::appVersion;
using testing_support::authorizationOf;
using testing_support::hostName;
using testing_support::okLine;
using testing_support::pairedLine;
using testing_support::unpairedLine;

// The refusal is scripted before the host starts, so it meets the first list sent. A scripted
// answer serves a single request, so the second list, with two printers, reaches the store's own
// model and is kept.
TEST_F(StandInHostTest, PairsWithACodeBeatsAndReportsTheSchedulersPrinters) {
    TestScheduler scheduler;
    scheduler.addEmulatedPrinter("Front_Desk");
    cupsEnvironment = scheduler.clientEnvironment();
    // The first list is refused for good, which the agent writes to the
    // system log; the list is sent again once it changed.
    store->script(store->routePath("printers"), StandInStore::Answer::refusal(413, "payload_too_large"));

    auto host = startHost();
    // The predicate accepts any line, so this checks the very first one the host prints: its
    // status, with no stored pairing to go on.
    EXPECT_EQ(host->waitFor([](const json&) { return true; }), unpairedLine);
    const std::string key = pair(*host);

    const auto redeem = nextRequest("pairing/redeem");
    EXPECT_EQ(json::parse(redeem.body)["computerName"], hostName());
    nextRequest("heartbeat", key);
    nextRequest("printers", key);
    // The wait looks at the event alone and so passes over status lines. The whole object is then
    // compared, which makes even the space before the closing bracket count.
    EXPECT_EQ(host->waitFor([](const json& line) { return line.value("event", "") == "log"; }),
              (json{{"event", "log"}, {"line", "Pelmora Relayo: the server refused the printer list (413 "
                                               "payload_too_large )"}}));
    // No value at all, as opposed to an empty list: the refused list left nothing behind in the
    // store.
    EXPECT_EQ(store->printers(key), std::nullopt);

    // A new queue makes the list differ from the refused one, and that difference is what brings
    // the next request.
    scheduler.addEmulatedPrinter("Back_Office");
    nextRequest("printers", key);
    const auto printers = store->printers(key);
    // Ends the test when there is no list, because the loop below dereferences the optional.
    ASSERT_TRUE(printers);
    // Collected in a set, so the order in which the queues are listed does not matter.
    std::set<std::string> queues;
    for (const auto& printer : *printers) queues.insert(printer.at("queue").get<std::string>());
    EXPECT_EQ(queues, (std::set<std::string>{"Back_Office", "Front_Desk"}));
    // A further beat after both lists shows that the refusal did not stop the heartbeat.
    nextRequest("heartbeat", key);

    EXPECT_EQ(host->stopWith(SIGTERM), 0) << "a SIGTERM ends the host cleanly";
}

TEST_F(StandInHostTest, ShowsTheStoreUnreachableWhileItIsGoneAndConnectedOnceItIsBack) {
    auto host = startHost();
    const std::string key = pair(*host);
    nextRequest("heartbeat", key);

    // Read while the store still exists. The running host keeps the address it was started with,
    // so the replacement has to listen on the same port.
    const int port = store->port();
    store.reset();
    EXPECT_EQ(host->waitForStatus("Can’t reach Pelmora"),
              pairedLine("unreachable", "Can’t reach Pelmora",
                         "Check this computer’s internet connection. Printing resumes when it’s back."));

    // The new store knows nothing of the pairing made with the old one. Without the planted key it
    // would refuse the host's requests as coming from an unknown key, and the name given with it
    // is the one the status shows.
    store = std::make_unique<StandInStore>(
        StandInStore::Options{.appVersion = appVersion, .port = port, .keys = {{key, "North Star"}}});
    // The new store begins its list of requests from nothing, so the position reached in the old
    // list no longer applies.
    requestsSeen = 0;
    EXPECT_EQ(host->waitForStatus("Connected to North Star"), pairedLine("connected", "Connected to North Star"));
    nextRequest("heartbeat", key);
    EXPECT_EQ(host->quit(), 0);
}

TEST_F(StandInHostTest, SendsASupportLogWithTheNoteAndThePrinters) {
    TestScheduler scheduler;
    scheduler.addEmulatedPrinter("Front_Desk");
    cupsEnvironment = scheduler.clientEnvironment();
    auto host = startHost();
    const std::string key = pair(*host);
    // A fixed answer gives the reference a known value, SL-7, which the sentence shown to the user
    // must then quote.
    store->script(store->routePath("support-logs"),
                  StandInStore::Answer(201, {{"content-type", "application/json"}}, R"({"reference": "SL-7"})"));

    // There are two spaces before the note and two after it. The request below must carry the note
    // without them.
    host->send("support-log  The labels come out blank  ");
    EXPECT_EQ(host->waitFor([](const json& line) { return line.value("event", "") == "support-log"; }),
              (json{{"event", "support-log"},
                    {"title", "Your log was sent to Pelmora support"},
                    {"detail", "Reference: SL-7. Quote it when you contact support."},
                    {"canRetry", false},
                    {"pending", false},
                    {"menuTitle", "Send Log to Support…"}}));
    // The event carries the text for the user, and the outcome says that the command is finished.
    // The event is awaited first because waits move forward through the output.
    EXPECT_EQ(host->waitForOutcome("support-log"), okLine("support-log"));

    const auto request = nextRequest("support-logs", key);
    const json body = json::parse(request.body);
    EXPECT_EQ(body.at("note"), "The labels come out blank");
    EXPECT_EQ(body.at("appVersion"), appVersion);
    // Computed in the test process, which runs on the same machine as the host. The field is
    // called macosVersion whatever the system is.
    EXPECT_EQ(body.at("macosVersion"), relayo::operatingSystemVersion());
    // Ends the test on any other size, since indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(body.at("printers").size(), 1u);
    EXPECT_EQ(body.at("printers")[0].at("queue"), "Front_Desk");
    // Nothing was printed in this test, so there is no entry to send, but the field must still be
    // there as an empty array.
    EXPECT_EQ(body.at("entries"), json::array());
    EXPECT_EQ(host->quit(), 0);
}

TEST_F(StandInHostTest, ASupportLogFromAnUnpairedComputerIsNotSent) {
    auto host = startHost();
    host->send("support-log help");
    EXPECT_EQ(host->waitFor([](const json& line) { return line.value("event", "") == "support-log"; }),
              (json{{"event", "support-log"},
                    {"title", "The log wasn’t sent"},
                    {"detail", "Pair this computer with Tallyport first, so support knows which store it is."},
                    {"canRetry", false},
                    {"pending", false},
                    {"menuTitle", "Send Log to Support…"}}));
    EXPECT_EQ(host->quit(), 0);
    // Checked once the host has exited, when no late request can arrive. The list is empty
    // altogether, so not even a heartbeat went out without a pairing.
    EXPECT_TRUE(store->requests().empty());
}

// The lengths in the item headers match the data: the event line has 23 characters and the
// attachment 200000. The same file is sent twice, first as it is and then compressed.
TEST_F(StandInHostTest, CrashEnvelopesReachTheStoreUnchangedPlainAndGzipped) {
    // A header line, an event item and an attachment larger than one read.
    const std::string envelope =
        R"({"event_id":"9ec79c33ec9942ab8353589fcb2e04dc","dsn":"https://kestra@relayo-crash-reports.invalid/1"})"
        "\n{\"type\":\"event\",\"length\":23}\n{\"level\":\"fatal\",\"x\":1}\n"
        "{\"type\":\"attachment\",\"length\":200000}\n" +
        std::string(200'000, 'm') + "\n";
    // An envelope contains line breaks while a command ends at one, so the command names a file
    // instead of carrying the bytes.
    const auto file = home.path() / "envelope";
    testing_support::writeFile(file, envelope);
    auto host = startHost();
    const std::string key = pair(*host);

    // One expected line serves both commands, because compression must not show in what the host
    // reports back.
    const json delivered{{"event", "crash"}, {"answer", "response"}, {"status", 200}, {"body", "{}"}};
    host->send("crash " + file.string());
    EXPECT_EQ(host->waitFor([](const json& line) { return line.value("event", "") == "crash"; }), delivered);
    host->send("crash-gzip " + file.string());
    EXPECT_EQ(host->waitFor([](const json& line) { return line.value("event", "") == "crash"; }), delivered);
    EXPECT_EQ(host->quit(), 0);

    const auto reports = store->crashReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].body, envelope);
    // Here body holds the bytes as they came and envelope the same bytes unpacked. The inequality
    // below rules out a plain body that is merely labelled as gzip.
    EXPECT_EQ(reports[1].envelope, envelope);
    EXPECT_NE(reports[1].body, envelope);
    // Gives the value of the first header with that name, or nothing when there is none. Names are
    // compared exactly, so callers pass them in lower case.
    const auto header = [](const StandInStore::CrashReport& report, const std::string& name) {
        for (const auto& [headerName, value] : report.headers)
            if (headerName == name) return std::optional(value);
        // Spelled out because all returns of a lambda without a declared return type must agree,
        // and the one above deduces an optional string.
        return std::optional<std::string>();
    };
    EXPECT_EQ(header(reports[0], "content-encoding"), std::nullopt);
    EXPECT_EQ(header(reports[1], "content-encoding"), "gzip");
    for (const auto& report : reports) EXPECT_EQ(header(report, "authorization"), "Bearer " + key);
}

TEST_F(StandInHostTest, ACrashEnvelopeFromAnUnpairedComputerIsKeptForLater) {
    const auto file = home.path() / "envelope";
    testing_support::writeFile(file, "{}\n");
    auto host = startHost();
    host->send("crash " + file.string());
    // Awaited before the next command is sent, so this line can only belong to the first envelope.
    const json line = host->waitFor([](const json& line) { return line.value("event", "") == "crash"; });
    EXPECT_EQ(line.at("answer"), "notConnected");
    host->send("crash " + (home.path() / "missing").string());
    // Two commands of the same name are told apart by their order alone. The first counts as done
    // although the envelope did not reach the store; the second fails, because its file does not
    // exist.
    EXPECT_EQ(host->waitForOutcome("crash").at("ok"), true);
    EXPECT_EQ(host->waitForOutcome("crash").at("ok"), false);
    EXPECT_EQ(host->quit(), 0);
    EXPECT_TRUE(store->requests().empty());
}

TEST_F(StandInHostTest, ARestartedHostGoesOnWithItsStoredPairing) {
    auto host = startHost();
    const std::string key = pair(*host);
    nextRequest("heartbeat", key);
    // The host is ended from outside instead of by its quit command, so the pairing must already
    // be stored by now and cannot depend on an orderly exit.
    host->kill();

    auto again = startHost();
    // Two waits that accept anything return two successive lines, so nothing may come between
    // connecting and connected. The store's name already stands in the first of them.
    EXPECT_EQ(again->waitFor([](const json&) { return true; }),
              pairedLine("connecting", "Connecting to North Star…"));
    EXPECT_EQ(again->waitFor([](const json&) { return true; }), pairedLine("connected", "Connected to North Star"));
    nextRequest("heartbeat", key);
    nextRequest("heartbeat", key);
    // One issued key and one redemption, counted over both runs of the host, show that the second
    // run took up the stored key instead of pairing again.
    EXPECT_EQ(store->issuedKeys(), std::vector<std::string>{key});
    const auto requests = store->requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [&](const auto& request) { return request.path == store->routePath("pairing/redeem"); }),
              1);
    EXPECT_EQ(again->quit(), 0);
}

TEST_F(StandInHostTest, ForgettingLeavesTheHostUnpairedAlsoAfterARestart) {
    // A code pairs only once, so the second pairing needs one of its own.
    store->addPairingCode("CODE-43", "North Star");
    auto host = startHost();
    const std::string first = pair(*host);
    nextRequest("heartbeat", first);

    host->send("forget");
    EXPECT_EQ(host->waitForStatus("Not paired with Tallyport"), unpairedLine);
    EXPECT_EQ(host->waitForOutcome("forget"), okLine("forget"));
    // Looked up only after the outcome, when the command has finished its work.
    EXPECT_EQ(keyring.secret(service, "pairing"), std::nullopt);

    // The forgotten pairing's heartbeat ends with its agent: by the third
    // beat of a new pairing (two intervals later), none with the old key.
    const std::string second = pair(*host, "CODE-43");
    // With equal keys, the beats of the two pairings could not be told apart below.
    ASSERT_NE(second, first);
    for (int beat = 0; beat < 3; ++beat) nextRequest("heartbeat", second);
    const auto requests = store->requests();
    // Starts past the requests already taken, because the first pairing's own beat rightly carried
    // the old key.
    EXPECT_TRUE(std::none_of(requests.begin() + requestsSeen, requests.end(), [&](const auto& request) {
        return authorizationOf(request) == "Bearer " + first;
    }));

    // This forgets the second pairing, so that the restarted host below has none to find.
    host->send("forget");
    EXPECT_EQ(host->waitForOutcome("forget"), okLine("forget"));
    EXPECT_EQ(host->quit(), 0);

    auto again = startHost();
    EXPECT_EQ(again->waitFor([](const json&) { return true; }), unpairedLine);
    again->send("status");
    EXPECT_EQ(again->waitForOutcome("status"), okLine("status"));
    // This is the whole output of the second run: the status at the start, the same status
    // repeated by the command, and the command's outcome.
    EXPECT_EQ(again->lines(), (std::vector<json>{unpairedLine, unpairedLine, okLine("status")}));
}

TEST_F(StandInHostTest, AFailedPairingIsAnsweredWithItsSentenceAndLeavesTheHostUnpaired) {
    struct Case {
        std::string code;
        std::optional<StandInStore::Answer> redeem;
        std::string error;
    };
    // CODE-42 can appear twice because a scripted refusal takes the place of the model's answer
    // and leaves the code unused. WRONG-1 has no script, so the model itself refuses it. A message
    // sent with the refusal, as in the last case, is shown word for word.
    const std::vector<Case> cases{
        {"WRONG-1", std::nullopt, "This pairing code isn’t correct. Check it, or get a new code in Tallyport."},
        {"CODE-42", StandInStore::Answer::refusal(410, "pairing_code_expired"),
         "This pairing code has expired. Get a new code in Tallyport."},
        {"CODE-42", StandInStore::Answer::refusal(403, "relayo_not_available", "Relayo is not in your plan."),
         "Relayo is not in your plan."},
    };
    auto host = startHost();
    for (const auto& [code, redeem, error] : cases) {
        SCOPED_TRACE(code + " " + error);
        // Scripted just before its own command, since one request uses it up.
        if (redeem) store->script(store->routePath("pairing/redeem"), *redeem);
        host->send("pair " + code);
        EXPECT_EQ(host->waitForOutcome("pair"),
                  (json{{"event", "outcome"}, {"command", "pair"}, {"ok", false}, {"error", error}}));
    }
    host->send("status");
    host->waitForOutcome("status");
    EXPECT_EQ(host->lines().front(), unpairedLine);
    // The two are the line at the start and the one the status command prints. A third would mean
    // that a failed pairing had announced a status of its own.
    EXPECT_EQ(std::count(host->lines().begin(), host->lines().end(), unpairedLine), 2)
        << "no status change came between the first line and the status asked for";
    EXPECT_TRUE(store->issuedKeys().empty());
}

// A store that answers without end is no store the computer can reach:
// the host gives up the answer once it is longer than any real one.
TEST_F(StandInHostTest, APairingAnsweredWithoutEndFailsAsAStoreOutOfReach) {
    // One shifted left by 30 is 1073741824 bytes, or one gibibyte. The operand is 64 bits wide to
    // begin with.
    store->script(store->routePath("pairing/redeem"), StandInStore::Answer::streamed(std::uint64_t{1} << 30));
    auto host = startHost();
    host->send("pair CODE-42");
    EXPECT_EQ(host->waitForOutcome("pair"),
              (json{{"event", "outcome"},
                    {"command", "pair"},
                    {"ok", false},
                    {"error", "Can’t reach Pelmora. Check this computer’s internet connection and try again."}}));
    const auto stream = store->waitForStreamEnd(nextRequest("pairing/redeem").id);
    ASSERT_TRUE(stream.has_value());
    // The stream was cut before its last byte, so the host hung up early instead of reading
    // everything and rejecting it afterwards.
    EXPECT_FALSE(stream->whole);
    EXPECT_TRUE(store->issuedKeys().empty());
}

TEST_F(StandInHostTest, UnknownCommandsAreAnsweredAndTheEndOfInputWaitsForCommandsInFlight) {
    // A redemption that the store holds until the test lets it go.
    store->addKey("k-held", "North Star");
    // A scripted answer issues no key in the model, which is why k-held was planted first: once
    // paired, the host sends its requests with it.
    store->script(store->routePath("pairing/redeem"),
                  StandInStore::Answer::held(R"({"key": "k-held", "storeName": "North Star"})"));
    auto host = startHost();
    // The outcome names only the first word of the line, so the argument "now" does not appear in
    // it.
    host->send("frobnicate now");
    EXPECT_EQ(host->waitForOutcome("frobnicate"),
              (json{{"event", "outcome"}, {"command", "frobnicate"}, {"ok", false},
                    {"error", "unknown command: frobnicate"}}));

    host->send("pair CODE-42");
    // Input ends while the redemption is still unanswered. A host that exited at once would never
    // print the outcome awaited below.
    host->endInput();
    // Releasing needs the id of the request, so the test first waits for it to arrive.
    const auto redeem = nextRequest("pairing/redeem");
    store->release(redeem.id);
    EXPECT_EQ(host->waitForOutcome("pair"), okLine("pair"));
    EXPECT_EQ(host->wait(), 0);
}

TEST_F(StandInHostTest, OutcomesComeInInputOrderAndNothingAfterQuitIsRun) {
    auto host = startHost();
    // A single write delivers five commands at once, so later ones are already waiting while
    // earlier ones run.
    host->send("status\nfrobnicate\nforget\nquit\nstatus");
    host->waitForOutcome("quit");
    EXPECT_EQ(host->wait(), 0);
    // With the output at its end and no line left to match, the wait throws.
    EXPECT_THROW(host->waitFor([](const json&) { return true; }), std::runtime_error) << "nothing came after quit";
    // The start gives one status line, status gives a line and its outcome, frobnicate an error,
    // forget a line and its outcome, and quit its outcome: seven in all. Forgetting succeeds even
    // with no pairing.
    EXPECT_EQ(host->lines(),
              (std::vector<json>{unpairedLine, unpairedLine, okLine("status"),
                                 {{"event", "outcome"}, {"command", "frobnicate"}, {"ok", false},
                                  {"error", "unknown command: frobnicate"}},
                                 unpairedLine, okLine("forget"), okLine("quit")}));
}

// Needs no fixture, because the program must refuse its options and exit before any store comes
// into play.
TEST(StandInHostCommandLine, BadOptionsAreRefusedWithTheirReason) {
    struct Case {
        std::vector<std::string> arguments;
        std::string reason;
    };
    // 1e400 is written like a number but lies beyond the range of a double. A known option without
    // its value, such as the lone --heartbeat, gets the same message as an unknown one.
    const std::vector<Case> cases{
        {{"--heartbeat", "0"}, "the heartbeat must be a positive number of seconds, not \"0\""},
        {{"--heartbeat", "-1"}, "the heartbeat must be a positive number of seconds, not \"-1\""},
        {{"--heartbeat", "soon"}, "the heartbeat must be a positive number of seconds, not \"soon\""},
        {{"--heartbeat", "1e400"}, "the heartbeat must be a positive number of seconds, not \"1e400\""},
        {{"--server", "http://relayo.example/"},
         "--server: Only https addresses are allowed (plain http only to this machine): http://relayo.example/"},
        {{"--server", "not an address"}, "--server: The request's address is not a valid address: not an address"},
        {{"--frobnicate"}, "unknown option or missing value: --frobnicate"},
        {{"--heartbeat"}, "unknown option or missing value: --heartbeat"},
        {{"extra"}, "unexpected argument: extra"},
    };
    for (const auto& [arguments, reason] : cases) {
        SCOPED_TRACE(reason);
        const auto result = testing_support::runProcess(StandInHost::program().string(), arguments, "");
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.output, "");
        // Only the beginning is compared, up to the program's name in the usage line, so the
        // options listed after it can change without breaking this test.
        EXPECT_TRUE(result.errors.starts_with("relayo-stand-in-host: " + reason + "\nusage: relayo-stand-in-host "))
            << result.errors;
    }
}

}  // namespace
