#include "RelayoCore/Support/SupportLogSender.hpp"

#include "RelayoCore/API/CurlTransport.hpp"
#include "RelayoCore/Runtime/FakeClock.hpp"
#include "RelayoCore/Runtime/Spawn.hpp"
#include "RelayoCore/Support/SupportLogSubmission.hpp"

#include "Support/FakeTransport.hpp"
#include "Support/MainContextDrain.hpp"
#include "Support/PrivateKeyring.hpp"
#include "Support/StandInStore.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

using relayo::Agent;
using relayo::AgentStatus;
using relayo::CUPSQueue;
using relayo::CurlTransport;
using relayo::DeviceKey;
using relayo::FakeClock;
using relayo::KeychainPairingStore;
using relayo::MainContext;
using relayo::PairingRecord;
using relayo::PairingStore;
using relayo::PrintLogEntry;
using relayo::RelayoAPI;
using relayo::SupportLogOutcome;
using relayo::SupportLogSender;
using relayo::SupportLogSubmission;
using relayo::Task;
using relayo::TaskHandle;
using relayo::Workers;
using testing_support::drain;
using testing_support::FakeTransport;
using testing_support::StandInStore;
using Connection = AgentStatus::Connection;
using Answer = FakeTransport::Answer;
using namespace std::chrono_literals;

namespace relayo {

// What the person would read, for failures' messages.
void PrintTo(const SupportLogOutcome& outcome, std::ostream* out) {
    *out << outcome.title() << " / " << outcome.detail() << (outcome.canRetry() ? " / can retry" : "");
}

}  // namespace relayo

namespace {

// The agent's heartbeat in the first fixture sleeps this long, so its destructor must advance the
// clock by the same amount to wake it.
constexpr auto interval = 60s;
// The title while at least one send runs; it goes before the other two, which depend on whether a
// submission is pending.
const std::string sendingTitle = "Sending Log to Support…";
const std::string finishTitle = "Finish Sending Log to Support…";
const std::string sendTitle = "Send Log to Support…";

// The pairing record in memory.
class MemoryPairingStore final : public PairingStore {
public:
    // An empty optional would make an agent that starts without a pairing; the fixture passes a
    // paired record.
    explicit MemoryPairingStore(std::optional<PairingRecord> stored) : record(std::move(stored)) {}
    std::optional<PairingRecord> load() override { return record; }
    void save(const PairingRecord& saved) override { record = saved; }

    std::optional<PairingRecord> record;
};

// Submissions told apart by the last byte of their id.
SupportLogSubmission submission(unsigned char number) {
    // The other fifteen bytes and all the texts are fixed, so two calls with the same number build
    // equal submissions. Tests rely on this when they compare a request's body or the pending
    // submission with a freshly built submission(1).
    relayo::UUID id{0x0F, 0x8E, 0x2C, 0x4A, 0x5B, 0x6D, 0x4E, 0x7F, 0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, number};
    return SupportLogSubmission(id, "2.3 (41)", "Debian GNU/Linux 12 (bookworm)", "Labels come out blank.", {},
                                {});
}

// A task spawned on the test's context, and what it gave (nothing until it
// ended with a value).
template <typename T>
struct Spawned {
    // Lets a test cancel the task or ask whether it has finished.
    TaskHandle handle;
    // Shared with the coroutine, which writes it after start() has returned and may still hold it
    // when the test has let go.
    std::shared_ptr<std::optional<T>> result;
};

// Both parameters are taken by value so that they live in the coroutine's own frame, whatever
// becomes of the caller's copies. If the awaited task throws, the assignment is never reached and
// the result stays empty.
template <typename T>
Task<> keep(Task<T> task, std::shared_ptr<std::optional<T>> result) {
    *result = co_await task;
}

// The caller must still run the context, with settle() or runUntil(), before it looks for a
// result.
template <typename T>
Spawned<T> start(const MainContext& context, Task<T> task) {
    auto result = std::make_shared<std::optional<T>>();
    const TaskHandle handle = spawn(context, keep(std::move(task), result));
    return {handle, result};
}

// The outer braces wrap the alternative in a whole outcome, which can then be compared with what a
// send gave.
SupportLogOutcome failed(std::string message, bool canRetry) {
    return {SupportLogOutcome::Failed{std::move(message), canRetry}};
}

// The members become the body as they are, so a reference is there just when the caller lists one.
Answer withReference(int status, const nlohmann::json& members) { return Answer::json(status, members.dump()); }

// An agent with a fake clock and transport, paired with "North Star", and
// its sender.
class SupportLogSenderTest : public testing::Test {
protected:
    // The two standing answers are set before start(), because the agent's first heartbeat and
    // printer report ask for them at once. After settling, the agent counts as connected, which
    // the first test asserts before it goes on.
    SupportLogSenderTest() {
        transport->answerAlways("heartbeat", Answer::json(200, R"({"updateRequired": false})"));
        transport->answerAlways("printers", Answer::json(200, R"({"ok": true})"));
        agent->start();
        settle();
    }

    // Held answers are released first, since a send waiting for one could not end. The sender goes
    // before the agent, and the clock moves last, because the heartbeat notices the missing agent
    // when it wakes. No sleeper left means that no coroutine outlived the test on this clock.
    ~SupportLogSenderTest() override {
        transport->releaseAll();
        settle();
        sender.reset();
        agent.reset();
        // The heartbeat ends at its next wake once the agent is gone.
        clock.advance(interval);
        settle();
        EXPECT_EQ(clock.sleepers(), 0u);
    }

    // Returns even while an answer is held, which leaves that send suspended for the test to look
    // at.
    void settle() { drain(context, &workers); }

    // Doesn't settle, so a test can start several sends or look at the sender halfway through one.
    Spawned<SupportLogOutcome> send(SupportLogSubmission sent) { return start(context, sender->send(std::move(sent))); }

    // Sends and gives the outcome once the answer came.
    SupportLogOutcome sendAnswered(SupportLogSubmission sent) {
        // A missing outcome is reported as a failure and replaced by an empty one below, so the
        // test goes on rather than reading an empty optional.
        const auto sending = send(std::move(sent));
        settle();
        EXPECT_TRUE(*sending.result);
        return sending.result->value_or(SupportLogOutcome{});
    }

    // The sender keeps a submission, with a rate limit.
    void makePending(const SupportLogSubmission& kept) {
        // The assertion below needs a function that returns nothing, and it makes sure a test
        // doesn't go on to check the dropping of a submission that was never kept.
        transport->script("support-logs", Answer::refusal(429, "support_log_rate_limited"));
        sendAnswered(kept);
        ASSERT_EQ(sender->pending(), kept);
    }

    // Counts this one route, so the agent's heartbeats and printer reports don't matter.
    std::size_t sent() const { return transport->requests("support-logs").size(); }

    // The order of these members matters: each initializer uses ones above it, as the agent does
    // with the api, context, clock and workers, and the sender with the agent.
    MainContext context = MainContext::makePrivate();
    FakeClock clock;
    Workers workers{1};
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(context);
    RelayoAPI api{"https://relayo.invalid/", "2.3 (41)", transport};
    // The key "k-1" given here is the one the requests must carry as "Bearer k-1".
    std::shared_ptr<Agent> agent = std::make_shared<Agent>(
        api,
        std::make_shared<MemoryPairingStore>(PairingRecord{PairingRecord::Paired{DeviceKey{"k-1"}, "North Star", {}}}),
        interval, [] { return std::optional<std::vector<CUPSQueue>>(); }, context, clock, workers);
    std::unique_ptr<SupportLogSender> sender = std::make_unique<SupportLogSender>(agent, api);
};

// Follows one submission through both answers: a held 409 shows the sending title, its release
// gives a partly sent outcome and the finish title, and a 201 to the second try brings back the
// first title. That makes two requests with one body.
TEST_F(SupportLogSenderTest, TheMenuTitleGoesFromSendToSendingToFinishAndBack) {
    ASSERT_EQ(agent->status(), AgentStatus::paired("North Star", Connection::connected));
    EXPECT_EQ(sender->menuTitle(), sendTitle);
    EXPECT_FALSE(sender->isSending());

    // Held back so that the test can look at the sender between request and answer.
    transport->script("support-logs",
                      withReference(409, {{"ok", false}, {"error", "files_not_attached"}, {"reference", "SL-1"}})
                          .heldUntilReleased());
    const auto first = send(submission(1));
    settle();
    EXPECT_TRUE(sender->isSending());
    EXPECT_EQ(sender->menuTitle(), sendingTitle);

    transport->releaseAll();
    settle();
    EXPECT_EQ(*first.result, (SupportLogOutcome{SupportLogOutcome::PartlySent{"SL-1", "", true}}));
    EXPECT_FALSE(sender->isSending());
    EXPECT_EQ(sender->menuTitle(), finishTitle);

    // Sending the pending submission again sends the same id and bytes.
    transport->script("support-logs", withReference(201, {{"reference", "SL-1"}}));
    // sendAnswered() takes the submission by value, so the sender may drop its pending one while
    // this send still uses its own.
    EXPECT_EQ(sendAnswered(*sender->pending()), (SupportLogOutcome{SupportLogOutcome::Sent{"SL-1"}}));
    EXPECT_EQ(sender->menuTitle(), sendTitle);
    EXPECT_FALSE(sender->pending());

    const auto requests = transport->requests("support-logs");
    ASSERT_EQ(requests.size(), 2u);
    // The expected body is built anew rather than taken from the first request, so a change made
    // before either send would show as well.
    for (const auto& request : requests) {
        EXPECT_EQ(request.sent.body, submission(1).body);
        EXPECT_EQ(request.header("authorization"), "Bearer k-1");
    }
}

// Runs one sender through a row of answers without resetting it, so what one case leaves pending
// is there when the next begins. A submission is kept exactly where its outcome lets the person
// try again: the 409 with "files_not_attached" keeps it, while the same status with "log_rejected"
// drops it.
TEST_F(SupportLogSenderTest, KeepsTheSubmissionExactlyWhenSendingItAgainMakesSense) {
    struct Case {
        std::string name;
        Answer answer;
        SupportLogOutcome outcome;
        bool kept;
    };
    // The server's text must reach the outcome unchanged; the case without a message expects an
    // empty text instead.
    const std::string message = "The attachments are still on their way.";
    // Each case that keeps its submission is followed by one that must drop
    // it.
    const std::vector<Case> cases{
        {"409 files_not_attached with a message",
         withReference(409, {{"ok", false}, {"error", "files_not_attached"}, {"message", message}, {"reference", "A"}}),
         {SupportLogOutcome::PartlySent{"A", message, true}},
         true},
        {"201 with a reference", withReference(201, {{"reference", "B"}}), {SupportLogOutcome::Sent{"B"}}, false},
        {"409 files_not_attached without a message",
         withReference(409, {{"ok", false}, {"error", "files_not_attached"}, {"reference", "C"}}),
         {SupportLogOutcome::PartlySent{"C", "", true}},
         true},
        {"409 with another error",
         withReference(409, {{"ok", false}, {"error", "log_rejected"}, {"message", message}, {"reference", "D"}}),
         {SupportLogOutcome::PartlySent{"D", message, false}},
         false},
        {"200 {}", Answer::json(200, "{}"),
         failed("Can’t reach Pelmora. Check this computer’s internet connection and try again.", true), true},
        {"413 support_log_too_large", Answer::json(413, R"({"ok": false, "error": "support_log_too_large"})"),
         failed("The print log could not be sent.", false), false},
        {"429 with retry-after 90",
         [] {
             // Built in a function called on the spot, because the header is added to a finished
             // refusal. The text "90" must come out as the number 90 in the outcome.
             Answer limited = Answer::refusal(429, "support_log_rate_limited");
             limited.headers = {{"retry-after", "90"}};
             return limited;
         }(),
         {SupportLogOutcome::RateLimited{90}}, true},
    };
    // Raised before each use, so the seven cases send submissions 1 to 7. With different ids, a
    // pending submission that was left over from an earlier case can't pass for the current one.
    unsigned char number = 0;
    for (const auto& [name, answer, outcome, kept] : cases) {
        SCOPED_TRACE(name);
        const SupportLogSubmission sent = submission(++number);
        transport->script("support-logs", answer);
        EXPECT_EQ(sendAnswered(sent), outcome);
        // For a dropped case this also shows that the submission kept by the case before is gone.
        EXPECT_EQ(sender->pending(), kept ? std::optional(sent) : std::nullopt);
        EXPECT_EQ(sender->menuTitle(), kept ? finishTitle : sendTitle);
    }
    // One request per case: a refusal that may be retried isn't sent again until someone asks for
    // it.
    EXPECT_EQ(sent(), cases.size());
}

// The outcome can't be retried and nothing becomes pending, so the menu keeps offering a new log
// rather than to finish one.
TEST_F(SupportLogSenderTest, AnUnpairedComputerIsAskedToPairAndNothingIsSent) {
    agent->setStatus(AgentStatus::unpaired());
    EXPECT_EQ(sendAnswered(submission(1)),
              failed("Pair this computer with Tallyport first, so support knows which store it is.", false));
    EXPECT_EQ(sent(), 0u);
    EXPECT_FALSE(sender->pending());
    EXPECT_EQ(sender->menuTitle(), sendTitle);
}

// What counts is the store the submission was gathered for, not the connection to it. The status
// moves through three connections under "North Star" and the submission stays; a change to
// "Harbour" or a removal drops it.
TEST_F(SupportLogSenderTest, APendingSubmissionIsDroppedWhenThePairedStoreChanges) {
    makePending(submission(1));
    for (const Connection connection : {Connection::unreachable, Connection::connecting, Connection::connected}) {
        agent->setStatus(AgentStatus::paired("North Star", connection));
        EXPECT_EQ(sender->pending(), submission(1)) << "the connection alone changed";
    }
    agent->setStatus(AgentStatus::paired("Harbour", Connection::connected));
    EXPECT_FALSE(sender->pending()) << "another store";

    makePending(submission(2));
    agent->setStatus(AgentStatus::removed("Removed in Tallyport."));
    EXPECT_FALSE(sender->pending()) << "no longer paired";

    // The removal left the agent without a pairing, so a store is set again before the next
    // submission is sent.
    agent->setStatus(AgentStatus::paired("Harbour", Connection::connecting));
    makePending(submission(3));
    agent->setStatus(AgentStatus::paired("Harbour", Connection::connected));
    EXPECT_EQ(sender->pending(), submission(3)) << "paired again with the store it was gathered for";
}

// The send must not depend on the sender that began it. The sender goes while the answer is held,
// then the status changes and the answer arrives, both of which a living sender would react to.
TEST_F(SupportLogSenderTest, AReleasedSenderChangesNothingAndItsSendStillEnds) {
    transport->script("support-logs", withReference(201, {{"reference", "SL-1"}}).heldUntilReleased());
    const auto sending = send(submission(1));
    settle();
    sender.reset();

    agent->setStatus(AgentStatus::paired("Harbour", Connection::connected));
    transport->releaseAll();
    settle();
    EXPECT_EQ(*sending.result, (SupportLogOutcome{SupportLogOutcome::Sent{"SL-1"}}));

    // A new sender on the same agent starts with nothing pending and nothing running.
    SupportLogSender another(agent, api);
    EXPECT_EQ(another.menuTitle(), sendTitle);
}

// Shows that the end of one send doesn't clear the sending state while another is under way, as a
// plain flag would.
TEST_F(SupportLogSenderTest, IsSendingUntilTheLastOfTwoSendsEnds) {
    transport->script("support-logs", withReference(201, {{"reference", "SL-1"}}).heldUntilReleased());
    transport->script("support-logs", withReference(201, {{"reference", "SL-2"}}).heldUntilReleased());
    const auto first = send(submission(1));
    const auto second = send(submission(2));
    settle();
    // This list holds the agent's own requests too, and release() takes a place in it. The two
    // sends came last: with two requests before them the list has four, and the sends stand at 2
    // and 3.
    const auto requests = transport->requests();
    ASSERT_EQ(sent(), 2u);

    transport->release(requests.size() - 2);
    settle();
    EXPECT_TRUE(*first.result);
    EXPECT_TRUE(sender->isSending()) << "the second send still runs";
    EXPECT_EQ(sender->menuTitle(), sendingTitle);

    transport->release(requests.size() - 1);
    settle();
    EXPECT_TRUE(*second.result);
    EXPECT_FALSE(sender->isSending());
    EXPECT_EQ(sender->menuTitle(), sendTitle);
}

// Cancelling reaches the request under way, yet the coroutine still ends with a value, so the
// caller has something to show. The submission stays pending, and the sending state is cleared as
// after any other end.
TEST_F(SupportLogSenderTest, ACancelledSendEndsWithAnOutcome) {
    transport->script("support-logs", withReference(201, {{"reference", "SL-1"}}).heldUntilReleased());
    const auto sending = send(submission(1));
    settle();
    sending.handle.cancel();
    settle();
    EXPECT_TRUE(transport->requests("support-logs").back().cancelled);
    EXPECT_EQ(*sending.result, failed("The log couldn’t be sent. Try again.", true));
    EXPECT_FALSE(sender->isSending());
    EXPECT_EQ(sender->pending(), submission(1));
}

// Starts with a pending submission and one request already made, so that a snapshot which sent,
// replaced or dropped something would be noticed at the end.
TEST_F(SupportLogSenderTest, ASnapshotReadsTheQueuesOffTheMainThreadAndChangesNothing) {
    makePending(submission(1));
    const auto before = sent();
    // The thread that runs the test also runs the context; the reader below must see a different
    // id.
    const auto mainThread = std::this_thread::get_id();
    const std::vector<PrintLogEntry> log{{"2025-06-18T09:30:00Z", "Zebra", std::nullopt, PrintLogEntry::Outcome::done,
                                          std::nullopt, "vuk_1"}};

    struct Case {
        std::string name;
        std::optional<std::vector<CUPSQueue>> queues;
        std::vector<std::string> printers;
    };
    CUPSQueue frontDesk;
    frontDesk.name = "Front_Desk";
    const std::vector<Case> cases{
        {"queues", std::vector<CUPSQueue>{frontDesk}, {"Front_Desk"}},
        {"CUPS not answering", std::nullopt, {}},
    };
    std::vector<SupportLogSubmission> made;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The reader refers to testCase, which is fine because settle() lets the snapshot finish
        // within this turn of the loop.
        const auto snapshot =
            start(context, sender->snapshot("Labels come out blank.", "2.3 (41)", log, [&testCase, mainThread] {
                      EXPECT_NE(std::this_thread::get_id(), mainThread) << "the queues are read on a worker";
                      return testCase.queues;
                  }));
        settle();
        ASSERT_TRUE(*snapshot.result);
        // The first star goes through the shared pointer, the second through the optional, which
        // the assertion above has shown to be filled.
        made.push_back(**snapshot.result);
        const auto body = nlohmann::json::parse(made.back().body);

        EXPECT_EQ(body["submissionId"], relayo::lowerCaseText(made.back().id));
        EXPECT_EQ(body["appVersion"], "2.3 (41)");
        // The version alone, as the system names itself.
        EXPECT_EQ(body["macosVersion"], relayo::operatingSystemVersion());
        EXPECT_EQ(body["note"], "Labels come out blank.");
        // When CUPS gives no answer the snapshot is still made, just without printers, so this
        // list stays empty.
        std::vector<std::string> queuesSent;
        for (const auto& printer : body["printers"]) queuesSent.push_back(printer["queue"].get<std::string>());
        EXPECT_EQ(queuesSent, testCase.printers);
        EXPECT_EQ(body["entries"], nlohmann::json::array({log[0].json()}));
    }
    EXPECT_NE(made[0].id, made[1].id) << "each snapshot has an id of its own";
    EXPECT_EQ(sender->pending(), submission(1));
    EXPECT_FALSE(sender->isSending());
    EXPECT_EQ(sent(), before);
}

// A paired agent sending over real HTTP to the store's own model.
class SupportLogSenderWithStoreTest : public testing::Test {
protected:
    // The keyring is set up before the agent starts and saves its pairing, and the code is known
    // to the store before the agent uses it. Pairing goes over HTTP, so the context runs until
    // that task has finished.
    SupportLogSenderWithStoreTest() {
        testing_support::PrivateKeyring::forThisProgram();
        store.addPairingCode("CODE-42", "North Star");
        agent->start();
        const TaskHandle pairing = spawn(context, agent->pair("CODE-42", "Front desk"));
        runUntil([&] { return pairing.isFinished(); });
    }

    ~SupportLogSenderWithStoreTest() override {
        // The heartbeat's first beat and printer report end first; the
        // heartbeat then ends at its next wake once the agent is gone.
        runUntil([&] { return clock.sleepers() == 1; });
        sender.reset();
        agent.reset();
        // Matches the agent's interval of one hour, so the sleeping heartbeat wakes.
        clock.advance(1h);
        drain(context, &workers);
        EXPECT_EQ(clock.sleepers(), 0u);
    }

    // Answers over real HTTP come in their own time, so draining what is ready now would not be
    // enough. The condition is tested first and there is no time limit, so it must be something
    // that work on this context brings about.
    template <typename Condition>
    void runUntil(Condition condition) {
        while (!condition()) context.iterate(true);
    }

    // Runs a task to its end and moves its value out. If it ended without one, value() throws,
    // which fails the test at this point.
    template <typename T>
    T finished(Task<T> task) {
        const auto spawned = start(context, std::move(task));
        runUntil([&] { return spawned.handle.isFinished(); });
        EXPECT_TRUE(*spawned.result);
        return std::move(spawned.result->value());
    }

    SupportLogSubmission snapshot() {
        CUPSQueue queue;
        queue.name = "Front_Desk";
        // The queue is captured by value, so the reader owns what it returns from the worker.
        return finished(sender->snapshot("Labels come out blank.", "2.3 (41)", {}, [queue] {
            return std::optional(std::vector<CUPSQueue>{queue});
        }));
    }

    // Apart for each test, also when a test runs again in one process.
    static inline int tests = 0;
    // In a process numbered 4321 the first fixture's name ends in "4321-1" and the next one's in
    // "4321-2", so no test finds the pairing of another. It stands above the agent, whose pairing
    // store needs it.
    const std::string service =
        "co.pelmora.relayo.sender-test-" + std::to_string(::getpid()) + "-" + std::to_string(++tests);
    MainContext context = MainContext::makePrivate();
    FakeClock clock;
    Workers workers{1};
    // Declared before the api, which takes its base URL from the running store.
    StandInStore store{StandInStore::Options{.appVersion = "2.3 (41)"}};
    RelayoAPI api{store.baseURL(), "2.3 (41)", std::make_shared<CurlTransport>()};
    std::shared_ptr<Agent> agent =
        std::make_shared<Agent>(api, std::make_shared<KeychainPairingStore>(service), 1h,
                                [] { return std::optional(std::vector<CUPSQueue>{}); }, context, clock, workers);
    std::unique_ptr<SupportLogSender> sender = std::make_unique<SupportLogSender>(agent, api);
};

// Sends one whole snapshot, then one that first meets a 409 and is sent again. That makes three
// requests but two logs in the store, since the refused attempt leaves none.
TEST_F(SupportLogSenderWithStoreTest, ASnapshotArrivesAsItWasBuiltAndAPartOfOneIsFinishedWithTheSameBytes) {
    ASSERT_EQ(agent->status(), AgentStatus::paired("North Star", Connection::connected));
    const SupportLogSubmission whole = snapshot();
    const auto sentWhole = finished(sender->send(whole));
    ASSERT_TRUE(std::holds_alternative<SupportLogOutcome::Sent>(sentWhole.value)) << sentWhole.detail();
    auto logs = store.supportLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].submissionId, relayo::lowerCaseText(whole.id));
    EXPECT_EQ(logs[0].body, whole.body);
    EXPECT_FALSE(sender->pending());

    const SupportLogSubmission partly = snapshot();
    // Stands in for the store's own answer to the next request on this route; the one after that
    // is answered by the model again, so finishing succeeds.
    store.script(store.routePath("support-logs"),
                 StandInStore::Answer(409, {{"content-type", "application/json"}},
                                      R"({"ok": false, "error": "files_not_attached", )"
                                      R"("message": "The log did not arrive.", "reference": "SL-9"})"));
    EXPECT_EQ(finished(sender->send(partly)),
              (SupportLogOutcome{SupportLogOutcome::PartlySent{"SL-9", "The log did not arrive.", true}}));
    ASSERT_EQ(sender->pending(), partly);
    EXPECT_EQ(sender->menuTitle(), finishTitle);

    const auto finishing = finished(sender->send(*sender->pending()));
    EXPECT_TRUE(std::holds_alternative<SupportLogOutcome::Sent>(finishing.value)) << finishing.detail();
    EXPECT_FALSE(sender->pending());

    const auto requests = store.requests(store.routePath("support-logs"));
    ASSERT_EQ(requests.size(), 3u);
    // Request 0 carried the whole snapshot; 1 and 2 are the two tries of the second one, and both
    // must have its id and bytes.
    for (const auto& request : {requests[1], requests[2]}) {
        EXPECT_EQ(request.body, partly.body);
        EXPECT_EQ(nlohmann::json::parse(request.body)["submissionId"], relayo::lowerCaseText(partly.id));
    }
    logs = store.supportLogs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1].submissionId, relayo::lowerCaseText(partly.id));
    EXPECT_EQ(logs[1].body, partly.body);
}

}  // namespace
