/*
 * Drives an Agent through starting, pairing, heartbeats, calls with a lent key and printer
 * reports, and checks its status, the stored record and the requests it sent. Most tests use a
 * fixture with a fake clock, scripted answers and a record in memory, where time moves only when a
 * test advances it. Their order is to script the answers, act, settle and then check, since work
 * spawned on the context has to be run before its effects show. The last test runs the agent in
 * real time over HTTP, with its pairing kept by a Secret Service.
 */
#include "RelayoCore/Agent.hpp"

#include "RelayoCore/API/CurlTransport.hpp"
#include "RelayoCore/Runtime/Cancelled.hpp"
#include "RelayoCore/Runtime/FakeClock.hpp"
#include "RelayoCore/Runtime/Perform.hpp"

#include "Platform/SystemLog.hpp"

#include "Support/FakeTransport.hpp"
#include "Support/MainContextDrain.hpp"
#include "Support/PrivateKeyring.hpp"
#include "Support/StandInStore.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using relayo::Agent;
using relayo::AgentKeyError;
using relayo::AgentStatus;
using relayo::BootClock;
using relayo::BootTime;
using relayo::Cancelled;
using relayo::Clock;
using relayo::CUPSQueue;
using relayo::CurlTransport;
using relayo::DeviceKey;
using relayo::FakeClock;
using relayo::KeychainError;
using relayo::KeychainPairingStore;
using relayo::MainContext;
using relayo::Pairing;
using relayo::PairingRecord;
using relayo::PairingStore;
using relayo::RelayoAPI;
using relayo::ReportedPrinter;
using relayo::ServerError;
using relayo::SystemClock;
using relayo::Task;
using relayo::TaskHandle;
using relayo::Workers;
using relayo::perform;
using relayo::spawn;
using testing_support::drain;
using testing_support::FakeTransport;
using Connection = AgentStatus::Connection;
using Answer = FakeTransport::Answer;
using namespace std::chrono_literals;

namespace {

// A previous pairing is the one this pairing replaced. It stays in the record until the new key
// has worked, so tests pass it to start in the middle of a change.
PairingRecord paired(const std::string& key, const std::string& storeName,
                     std::optional<Pairing> previous = std::nullopt) {
    return PairingRecord{PairingRecord::Paired{DeviceKey{key}, storeName, std::move(previous)}};
}

PairingRecord removed(const std::string& message) { return PairingRecord{PairingRecord::Removed{message}}; }

// The pairing record in memory; a save can be made to fail.
class MemoryPairingStore final : public PairingStore {
public:
    std::optional<PairingRecord> load() override { return record; }
    void save(const PairingRecord& saved) override {
        // Throws before anything is written, so a refused save leaves the earlier record and the
        // count as they were.
        if (refusal) throw KeychainError(*refusal);
        record = saved;
        ++saves;
    }

    // Tests write this directly to set what the agent finds at start. No value means nothing was
    // ever stored, unlike a Removed record.
    std::optional<PairingRecord> record;
    std::optional<std::int32_t> refusal;
    int saves = 0;
};

// The print queues as CUPS would give them, read on a worker thread.
class Queues {
public:
    void set(std::optional<std::vector<CUPSQueue>> queues) {
        // The test changes the queues on its own thread while a worker may be reading them, so
        // both sides take the lock.
        const std::lock_guard guard(lock_);
        queues_ = std::move(queues);
    }
    Agent::QueueReader reader() {
        // The reader holds a plain pointer to this object, which therefore has to outlive the
        // agent's reads. It returns a copy made under the lock, so a later set() doesn't touch a
        // list already handed out.
        return [this] {
            const std::lock_guard guard(lock_);
            return queues_;
        };
    }

private:
    std::mutex lock_;
    // No value stands for CUPS not answering. An empty vector would be an answer that there are no
    // queues.
    std::optional<std::vector<CUPSQueue>> queues_;
};

CUPSQueue queue(const std::string& name) {
    CUPSQueue queue;
    queue.name = name;
    queue.info = "Labels at the " + name;
    return queue;
}

// How a call ended: "ok" (with a text result after ": "), or its failure in short.
std::string described(const std::exception_ptr& failure) {
    // Rethrowing is how the type inside an exception_ptr is found. The first matching handler
    // wins, so the one for std::exception has to stay last or it would take the more specific
    // failures that derive from it.
    try {
        std::rethrow_exception(failure);
    } catch (const AgentKeyError& error) {
        return error.kind == AgentKeyError::Kind::notPaired ? "notPaired" : "pairingChanged";
    } catch (const Cancelled&) {
        return "cancelled";
    } catch (const KeychainError& error) {
        return "KeychainError " + std::to_string(error.status);
    } catch (const ServerError& error) {
        // Only the three reasons that tests tell apart get their own word. Any other one, such as
        // a 502 or a refusal with ostrel_inactive, comes out as "ServerError".
        if (std::holds_alternative<ServerError::DeviceRemoved>(error.reason)) return "deviceRemoved";
        if (std::holds_alternative<ServerError::PairingCodeInvalid>(error.reason)) return "pairingCodeInvalid";
        if (std::holds_alternative<ServerError::Unreachable>(error.reason)) return "unreachable";
        return "ServerError";
    } catch (const std::exception& error) {
        return error.what();
    }
}

// Turns the end of a task into text. Both parameters are taken by value, so they live in the
// coroutine's frame across its suspensions. Every failure is caught here, cancellation included,
// so none leaves the spawned task.
template <typename T>
Task<> noteOutcome(Task<T> task, std::shared_ptr<std::string> outcome) {
    try {
        // A Task<> yields nothing to append, so the choice has to be made at compile time: the
        // string branch would not compile for it.
        if constexpr (std::is_same_v<T, std::string>) {
            const std::string value = co_await task;
            *outcome = "ok: " + value;
        } else {
            co_await task;
            *outcome = "ok";
        }
    } catch (...) {
        *outcome = described(std::current_exception());
    }
}

// A call spawned on the test's context, and how it ended ("" until then).
struct Call {
    TaskHandle handle;
    std::shared_ptr<std::string> outcome;
};

// Starts the task and returns without waiting, so a test settles before it reads the outcome. The
// text is shared with the coroutine, which is why a caller may drop the returned Call while the
// task is still running.
template <typename T>
Call call(const MainContext& context, Task<T> task) {
    auto outcome = std::make_shared<std::string>();
    const TaskHandle handle = spawn(context, noteOutcome(std::move(task), outcome));
    return {handle, outcome};
}

const std::string heartbeatOK = R"({"updateRequired": false})";
const std::string pairingOK = R"({"key": "k-new", "storeName": "Harbour"})";
constexpr auto interval = 60s;

// Gives each test its own agent with every outside part replaced. The routes a heartbeat or a poll
// uses have a standing good answer, so a test scripts only the exceptions. A scripted answer
// serves one request, and the standing one applies again after it.
class AgentTest : public testing::Test {
protected:
    AgentTest() {
        transport->answerAlways("heartbeat", Answer::json(200, heartbeatOK));
        transport->answerAlways("printers", Answer::json(200, R"({"ok": true})"));
        transport->answerAlways("jobs", Answer::json(200, R"({"jobs": []})"));
        queues.set(std::vector<CUPSQueue>{queue("Front_Desk")});
        // This observer is there before start(), so heard also has the first change to connecting.
        agent->observeStatus([this](const AgentStatus& status) { heard.push_back(status); });
    }

    ~AgentTest() override {
        // Calls still held end first: they run on the agent. The heartbeat
        // then ends at its next wake once the agent is gone.
        transport->releaseAll();
        settle();
        agent.reset();
        // Each round wakes a sleeping heartbeat by moving one full interval on, and lets go of any
        // request held since.
        for (int round = 0; round < 3; ++round) {
            clock.advance(interval);
            transport->releaseAll();
            settle();
        }
        // Runs after every test that uses this fixture, so a heartbeat that outlives its agent
        // fails the test that left it behind.
        EXPECT_EQ(clock.sleepers(), 0u);
    }

    // The workers are drained along with the context because the print queues are read there, and
    // a beat isn't finished until that reading is back.
    void settle() { drain(context, &workers); }

    // A paired agent whose first heartbeat went through.
    void startPaired(const PairingRecord& record = paired("k-old", "North Star")) {
        store->record = record;
        agent->start();
        settle();
        // Drops the changes to connecting and connected, so a test that checks heard sees only
        // what it caused itself.
        heard.clear();
    }

    Call poll() {
        const RelayoAPI api = agent->api();
        // The lambda captures the api by value because it runs after poll() has returned. The key
        // is a parameter: authorized() lends the agent's current one, and without a pairing the
        // body never runs.
        auto body = [api](DeviceKey key) { return perform(api, api.jobs(key, 25)); };
        return call(context, agent->authorized(body));
    }

    std::size_t beats() const { return transport->requests("heartbeat").size(); }

    // The next heartbeat comes exactly one interval from now.
    void expectTheNextBeatInOneInterval() {
        const std::size_t before = beats();
        // Checks both sides of the limit: with 60 s there is no beat at 59.999 s and exactly one
        // more at 60 s.
        clock.advance(interval - 1ms);
        settle();
        EXPECT_EQ(beats(), before) << "too soon";
        clock.advance(1ms);
        settle();
        EXPECT_EQ(beats(), before + 1);
    }

    // The order of these members matters. The transport is built from the context, and the agent
    // from the transport, store, queues, context, clock and workers, so those have to be declared
    // before it.
    MainContext context = MainContext::makePrivate();
    FakeClock clock;
    Workers workers{1};
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(context);
    std::shared_ptr<MemoryPairingStore> store = std::make_shared<MemoryPairingStore>();
    Queues queues;
    std::shared_ptr<Agent> agent = std::make_shared<Agent>(RelayoAPI("https://relayo.invalid/", "2.3 (41)", transport),
                                                           store, interval, queues.reader(), context, clock, workers);
    // Written by the observer, which holds the fixture's this. The vector is destroyed before the
    // agent member would be, so the destructor resets the agent itself first.
    std::vector<AgentStatus> heard;
    std::vector<std::string> logLines;
    // Collects the agent's log lines for the tests that check them.
    platform::SystemLogSink logSink{[this](const std::string& line) { logLines.push_back(line); }};
};

TEST_F(AgentTest, AHeartbeatIntervalThatIsNotPositiveIsRefused) {
    // Zero, one tick below zero and a plainly negative value are all refused. Together with the
    // single tick accepted below, they put the limit exactly between 0 and 1.
    const std::vector<BootClock::duration> refusedIntervals{BootClock::duration::zero(), BootClock::duration(-1), -60s};
    for (const BootClock::duration refused : refusedIntervals) {
        EXPECT_THROW(std::make_shared<Agent>(RelayoAPI("https://relayo.invalid/", "2.3 (41)", transport), store,
                                             refused, queues.reader(), context, clock, workers),
                     std::invalid_argument);
    }
    EXPECT_NO_THROW(std::make_shared<Agent>(RelayoAPI("https://relayo.invalid/", "2.3 (41)", transport), store,
                                            BootClock::duration(1), queues.reader(), context, clock, workers));
}

TEST_F(AgentTest, ObserversHearEachChangeInOrderAndAnEqualWriteCallsNone) {
    std::vector<std::string> calls;
    agent->observeStatus([&](const AgentStatus& status) { calls.push_back("first: " + status.title()); });
    agent->observeStatus([&](const AgentStatus& status) { calls.push_back("second: " + status.title()); });
    EXPECT_TRUE(calls.empty()) << "an observer is not told the current status";

    // A new agent is already unpaired, so this write is equal to the current status and calls no
    // one.
    agent->setStatus(AgentStatus::unpaired());
    EXPECT_TRUE(calls.empty());
    agent->setStatus(AgentStatus::paired("North Star", Connection::connected));
    agent->setStatus(AgentStatus::paired("North Star", Connection::connected));
    agent->setStatus(AgentStatus::paired("North Star", Connection::unreachable));
    // Three writes follow, of which the second repeats the first. That leaves two changes for two
    // observers, so four calls, with both observers told of one change before the next.
    EXPECT_EQ(calls, (std::vector<std::string>{"first: Connected to North Star", "second: Connected to North Star",
                                               "first: Can’t reach Pelmora", "second: Can’t reach Pelmora"}));
}

TEST_F(AgentTest, StartingWithoutAStoredPairingLeavesItUnpairedAndQuiet) {
    agent->start();
    settle();
    // A whole interval passes so that a heartbeat wrongly set up by start() would show as a
    // request.
    clock.advance(interval);
    settle();
    EXPECT_EQ(agent->status(), AgentStatus::unpaired());
    EXPECT_TRUE(heard.empty());
    EXPECT_TRUE(transport->requests().empty());
}

TEST_F(AgentTest, StartingRemovedShowsTheServersWordsAndStartsNoHeartbeat) {
    // A removal is stored with its message, so the server's words are still there after a restart,
    // although there is no key to ask the server with.
    store->record = removed("Removed by the owner.");
    agent->start();
    settle();
    clock.advance(interval);
    settle();
    EXPECT_EQ(heard, std::vector{AgentStatus::removed("Removed by the owner.")});
    EXPECT_EQ(agent->status().detail(), "Removed by the owner.");
    EXPECT_TRUE(transport->requests().empty());
}

TEST_F(AgentTest, StartingPairedConnectsWithTheFirstHeartbeatAtOnceAndReportsThePrinters) {
    store->record = paired("k-old", "North Star");
    agent->start();
    // Read before settling: start() sets the connecting status itself, while the answer to the
    // first heartbeat can only arrive once the context runs.
    EXPECT_EQ(agent->status().title(), "Connecting to North Star…");
    settle();

    EXPECT_EQ(heard, (std::vector{AgentStatus::paired("North Star", Connection::connecting),
                                  AgentStatus::paired("North Star", Connection::connected)}));
    EXPECT_EQ(agent->status().title(), "Connected to North Star");
    // The order is part of the check: the printers go out only after the heartbeat was answered.
    ASSERT_EQ(transport->requests().size(), 2u);
    EXPECT_EQ(transport->requests()[0].route, "heartbeat");
    EXPECT_EQ(transport->requests()[0].header("authorization"), "Bearer k-old");
    EXPECT_EQ(transport->requests()[1].route, "printers");
    EXPECT_EQ(transport->requests()[1].sent.method, "PUT");
    EXPECT_EQ(nlohmann::json::parse(transport->requests()[1].sent.body)["printers"][0]["queue"], "Front_Desk");
    // The report is remembered together with the key it was sent under. A later beat compares both
    // to decide whether the list has to be sent again.
    EXPECT_EQ(agent->lastReport(),
              (Agent::PrinterReport{DeviceKey{"k-old"}, ReportedPrinter::report({queue("Front_Desk")})}));
}

TEST_F(AgentTest, HeartbeatsKeepTheIntervalsRhythm) {
    startPaired();
    EXPECT_EQ(beats(), 1u);
    for (int beat = 2; beat <= 4; ++beat) expectTheNextBeatInOneInterval();
}

TEST_F(AgentTest, AfterSleepingPastSeveralBeatsOneBeatRunsAtOnceAndThenTheRhythmGoesOnFromIt) {
    startPaired();
    // Two and a half intervals are 150 s, so the beats due at 60 s and 120 s were both missed. One
    // beat runs at 150 s, and the next is due at 210 s, not at 180 s as the old rhythm would have
    // it.
    clock.advance(interval * 5 / 2);  // the machine slept through two beats
    settle();
    EXPECT_EQ(beats(), 2u) << "no beat to catch up";
    expectTheNextBeatInOneInterval();
}

TEST_F(AgentTest, ABeatLongerThanTheIntervalIsFollowedByTheNextAtOnce) {
    startPaired();
    transport->script("heartbeat", Answer::json(200, heartbeatOK).heldUntilReleased());
    clock.advance(interval);
    settle();
    ASSERT_EQ(beats(), 2u);

    // The held beat began at 60 s and the clock now stands at 150 s, so the beat due at 120 s is
    // overdue. It waits for the answer, then runs at once, and the rhythm counts on from 150 s.
    clock.advance(interval * 3 / 2);
    settle();
    EXPECT_EQ(beats(), 2u) << "one beat at a time";
    // The held heartbeat is the newest request, as the unchanged printer list was not sent again,
    // so its index is the count less one.
    transport->release(transport->requests().size() - 1);
    settle();
    EXPECT_EQ(beats(), 3u);
    expectTheNextBeatInOneInterval();
}

TEST_F(AgentTest, ReleasingTheAgentEndsTheHeartbeatAtItsNextWakeWithoutACall) {
    startPaired();
    const std::weak_ptr<Agent> weak = agent;
    agent.reset();
    EXPECT_TRUE(weak.expired()) << "the sleeping heartbeat does not hold the agent";
    // The sleep itself is still under way. It is only at the wake that the heartbeat finds its
    // agent gone and ends without a request.
    EXPECT_EQ(clock.sleepers(), 1u);

    clock.advance(interval);
    settle();
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_EQ(beats(), 1u);
}

TEST_F(AgentTest, ARemovedDeviceIsForgottenAndItsHeartbeatEnds) {
    startPaired();
    transport->script("heartbeat", Answer::refusal(401, "device_removed", "Removed by the owner."));
    clock.advance(interval);
    settle();

    EXPECT_EQ(heard, std::vector{AgentStatus::removed("Removed by the owner.")});
    // The removal is saved as well as shown, so the next start finds no key to use.
    EXPECT_EQ(store->record, removed("Removed by the owner."));
    EXPECT_EQ(clock.sleepers(), 0u);
    clock.advance(interval * 3);
    settle();
    // The two beats are the one at start and the one that was refused. None follows in three more
    // intervals.
    EXPECT_EQ(beats(), 2u);
    const Call polled = poll();
    settle();
    EXPECT_EQ(*polled.outcome, "notPaired");
    EXPECT_EQ(transport->requests("jobs").size(), 0u) << "no key to lend";
}

TEST_F(AgentTest, WhatACallsFailureDoesToTheStatus) {
    struct Case {
        std::string name;
        Answer answer;
        std::string outcome;
        AgentStatus status;
        std::string title;
    };
    const auto connected = AgentStatus::paired("North Star", Connection::connected);
    // The rows fall into three groups: failures that make the server unreachable, refusals that
    // set a connection of their own, and refusals that leave the status alone. The 5xx rows show
    // the finest line: 502 without a code means unreachable, while 503 with a code changes
    // nothing.
    const std::vector<Case> cases{
        {"5xx without a code", Answer::json(502, "Bad gateway"), "ServerError",
         AgentStatus::paired("North Star", Connection::unreachable), "Can’t reach Pelmora"},
        {"no answer", Answer::unreachable(), "unreachable", AgentStatus::paired("North Star", Connection::unreachable),
         "Can’t reach Pelmora"},
        {"an answer of the wrong shape", Answer::json(200, R"({"jobs": 3})"), "ServerError",
         AgentStatus::paired("North Star", Connection::unreachable), "Can’t reach Pelmora"},
        {"Ostrel inactive", Answer::refusal(403, "ostrel_inactive"), "ServerError",
         AgentStatus::paired("North Star", Connection::ostrelInactive), "Ostrel is not active for North Star"},
        {"update required by code", Answer::refusal(426, "update_required"), "ServerError",
         AgentStatus::paired("North Star", Connection::updateRequired), "Update required"},
        {"update required by status", Answer::json(426, ""), "ServerError",
         AgentStatus::paired("North Star", Connection::updateRequired), "Update required"},
        {"5xx with a code", Answer::refusal(503, "maintenance"), "ServerError", connected, "Connected to North Star"},
        {"rate limited", Answer::json(429, ""), "ServerError", connected, "Connected to North Star"},
        {"poll replaced", Answer::refusal(409, "poll_replaced"), "ServerError", connected, "Connected to North Star"},
        {"Relayo not available", Answer::refusal(403, "relayo_not_available"), "ServerError", connected,
         "Connected to North Star"},
        {"4xx without a code", Answer::json(400, ""), "ServerError", connected, "Connected to North Star"},
    };
    startPaired();
    for (const auto& [name, answer, outcome, status, title] : cases) {
        SCOPED_TRACE(name);
        // Every row starts from connected, so a status left by the row before can't pass for this
        // row's result. The clock stands still in this loop, so no heartbeat changes the status
        // either.
        agent->setStatus(connected);
        transport->script("jobs", answer);
        const Call polled = poll();
        settle();
        EXPECT_EQ(*polled.outcome, outcome);
        EXPECT_EQ(agent->status(), status);
        EXPECT_EQ(agent->status().title(), title);
    }
}

TEST_F(AgentTest, AnyAnsweredCallReconnectsButOnlyTheJobRunnerClearsAnInactiveOstrel) {
    startPaired();
    transport->script("jobs", Answer::json(504, ""));
    poll();
    settle();
    EXPECT_EQ(agent->status(), AgentStatus::paired("North Star", Connection::unreachable));
    // Nothing is scripted now, so the standing good answer is used and a plain successful poll is
    // enough to connect again.
    const Call polled = poll();
    settle();
    EXPECT_EQ(*polled.outcome, "ok");
    EXPECT_EQ(agent->status(), AgentStatus::paired("North Star", Connection::connected));

    transport->script("jobs", Answer::refusal(403, "ostrel_inactive"));
    poll();
    settle();
    // This heartbeat succeeds, yet the inactive status stays. Success alone brings back connected
    // from unreachable but not from here.
    clock.advance(interval);
    settle();
    EXPECT_EQ(agent->status(), AgentStatus::paired("North Star", Connection::ostrelInactive))
        << "a heartbeat does not clear it";
    // Called directly in the job runner's place. The second call below finds the status already
    // connected and leaves it so.
    agent->dispatchAnswered();
    EXPECT_EQ(agent->status(), AgentStatus::paired("North Star", Connection::connected));
    agent->dispatchAnswered();
    EXPECT_EQ(agent->status(), AgentStatus::paired("North Star", Connection::connected));
}

TEST_F(AgentTest, AHeartbeatAskingForAnUpdateStillReportsThePrintersAndTheNextClearsIt) {
    store->record = paired("k-old", "North Star");
    // Serves the first beat only. The beat after it gets the standing answer with updateRequired
    // false, which brings the status back to connected.
    transport->script("heartbeat", Answer::json(200, R"({"updateRequired": true})"));
    agent->start();
    settle();
    EXPECT_EQ(agent->status(), AgentStatus::paired("North Star", Connection::updateRequired));
    EXPECT_EQ(agent->status().detail(), "Install the latest Pelmora Relayo to receive print jobs again.");
    EXPECT_EQ(transport->requests("printers").size(), 1u);

    clock.advance(interval);
    settle();
    EXPECT_EQ(agent->status(), AgentStatus::paired("North Star", Connection::connected));
}

TEST_F(AgentTest, AHeartbeatRefusalThatSaysNothingOfTheConnectionMakesItUnreachableAndReportsNothing) {
    store->record = paired("k-old", "North Star");
    // The same 429 leaves a connected status alone when a job poll gets it. For a heartbeat it
    // counts as a failed beat, and without an answered beat the printers are not reported.
    transport->script("heartbeat", Answer::json(429, ""));
    agent->start();
    settle();
    EXPECT_EQ(heard, (std::vector{AgentStatus::paired("North Star", Connection::connecting),
                                  AgentStatus::paired("North Star", Connection::unreachable)}));
    EXPECT_TRUE(transport->requests("printers").empty());

    clock.advance(interval);
    settle();
    EXPECT_EQ(agent->status(), AgentStatus::paired("North Star", Connection::connected));
    EXPECT_EQ(transport->requests("printers").size(), 1u);
}

TEST_F(AgentTest, ACallWithoutAPairingIsRefusedWithoutRunningIt) {
    const Call polled = poll();
    settle();
    EXPECT_EQ(*polled.outcome, "notPaired");
    EXPECT_TRUE(transport->requests().empty());

    // A removed record is found by start() but has no key, so a call is refused just as it is with
    // nothing stored.
    store->record = removed("");
    agent->start();
    const Call again = poll();
    settle();
    EXPECT_EQ(*again.outcome, "notPaired");
    EXPECT_TRUE(transport->requests().empty());
}

TEST_F(AgentTest, AKeyChangedDuringACallDropsItsOutcome) {
    struct Case {
        std::string name;
        Answer answer;
    };
    const std::vector<Case> cases{
        {"a success", Answer::json(200, R"({"jobs": []})")},
        {"a refusal", Answer::json(500, "")},
        {"a removal", Answer::refusal(401, "device_removed")},
    };
    startPaired();
    int pairing = 0;
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        // Holding the answer keeps the poll under way with the old key while the agent is paired
        // anew.
        transport->script("jobs", answer.heldUntilReleased());
        const Call polled = poll();
        settle();
        const std::size_t held = transport->requests().size() - 1;
        ASSERT_TRUE(transport->isHeld(held));

        // Each row pairs with a key of its own, k-1 to k-3, so that the key really changes during
        // every held call.
        const std::string newKey = "k-" + std::to_string(++pairing);
        transport->script("pairing/redeem",
                          Answer::json(200, R"({"key": ")" + newKey + R"(", "storeName": "Harbour"})"));
        call(context, agent->pair("CODE", "Front desk"));
        settle();
        ASSERT_EQ(agent->status(), AgentStatus::paired("Harbour", Connection::connected));

        // The late answer belongs to a key the agent no longer uses. Even the removal must not
        // touch the new pairing, or a message about the old key would make the agent forget the
        // new one.
        transport->release(held);
        settle();
        EXPECT_EQ(*polled.outcome, "pairingChanged");
        EXPECT_EQ(agent->status(), AgentStatus::paired("Harbour", Connection::connected));
        EXPECT_EQ(std::get<PairingRecord::Paired>(store->record->value).key, DeviceKey{newKey});
    }
}

TEST_F(AgentTest, TheReplacedPairingIsDroppedOnceTheNewKeyWorked) {
    // The first heartbeat with k-new succeeds, and that is the moment the stored k-old is given
    // up.
    startPaired(paired("k-new", "Harbour", Pairing{DeviceKey{"k-old"}, "North Star"}));
    EXPECT_EQ(store->record, paired("k-new", "Harbour"));
    EXPECT_EQ(agent->status(), AgentStatus::paired("Harbour", Connection::connected));
}

TEST_F(AgentTest, TheNewKeyRemovedFallsBackToTheReplacedPairing) {
    store->record = paired("k-new", "Harbour", Pairing{DeviceKey{"k-old"}, "North Star"});
    transport->script("heartbeat", Answer::refusal(401, "device_removed"));
    agent->start();
    settle();
    // Falling back shows connecting, not removed: the old key is in use again but has not been
    // answered yet. The record is saved without a previous pairing, so a removal of k-old would
    // have nothing left to fall back to.
    EXPECT_EQ(agent->status(), AgentStatus::paired("North Star", Connection::connecting));
    EXPECT_EQ(store->record, paired("k-old", "North Star"));
    EXPECT_TRUE(transport->requests("printers").empty());

    clock.advance(interval);
    settle();
    EXPECT_EQ(transport->requests("heartbeat").back().header("authorization"), "Bearer k-old")
        << "the heartbeat goes on with the previous key";
    EXPECT_EQ(agent->status(), AgentStatus::paired("North Star", Connection::connected));
}

TEST_F(AgentTest, ACallRefusedAsRemovedWithAPreviousPairingFallsBackAndFailsWithPairingChanged) {
    store->record = paired("k-new", "Harbour", Pairing{DeviceKey{"k-old"}, "North Star"});
    transport->script("heartbeat", Answer::json(500, ""));  // the new key has not worked yet
    agent->start();
    settle();
    ASSERT_EQ(agent->status(), AgentStatus::paired("Harbour", Connection::unreachable));

    transport->script("jobs", Answer::refusal(401, "device_removed"));
    const Call polled = poll();
    settle();
    // The caller hears that the pairing changed, not that the device was removed, because the
    // agent is still paired, only with another key than the one lent to this call.
    EXPECT_EQ(*polled.outcome, "pairingChanged");
    EXPECT_EQ(agent->status(), AgentStatus::paired("North Star", Connection::connecting));
    EXPECT_EQ(store->record, paired("k-old", "North Star"));
    EXPECT_EQ(clock.sleepers(), 1u) << "the heartbeat goes on";
}

TEST_F(AgentTest, PairingOffersTheCurrentKeyThenThePreviousThenNone) {
    store->record = paired("k-b", "Bay", Pairing{DeviceKey{"k-a"}, "Alder"});
    transport->script("heartbeat", Answer::json(500, ""));  // keeps the previous pairing
    agent->start();
    settle();
    ASSERT_EQ(agent->status(), AgentStatus::paired("Bay", Connection::unreachable));

    // One refusal for each key the agent has. Both k-b and k-a are turned down as removed, so the
    // third request goes without a key and succeeds.
    transport->script("pairing/redeem", Answer::refusal(401, "device_removed"));
    transport->script("pairing/redeem", Answer::refusal(401, "device_removed"));
    transport->script("pairing/redeem", Answer::json(200, pairingOK));
    // The blanks around the code are cut before it is sent: " \tCODE-42\n" goes out as "CODE-42"
    // in all three requests.
    const Call paired_ = call(context, agent->pair(" \tCODE-42\n", "Front desk"));
    settle();

    EXPECT_EQ(*paired_.outcome, "ok");
    const auto redeems = transport->requests("pairing/redeem");
    ASSERT_EQ(redeems.size(), 3u);
    EXPECT_EQ(redeems[0].header("authorization"), "Bearer k-b");
    EXPECT_EQ(redeems[1].header("authorization"), "Bearer k-a");
    EXPECT_EQ(redeems[2].header("authorization"), std::nullopt);
    for (const auto& redeem : redeems) {
        const auto body = nlohmann::json::parse(redeem.sent.body);
        EXPECT_EQ(body["code"], "CODE-42");
        EXPECT_EQ(body["computerName"], "Front desk");
    }
    EXPECT_EQ(agent->status(), AgentStatus::paired("Harbour", Connection::connected));
    EXPECT_EQ(heard.back().title(), "Connected to Harbour");
    EXPECT_EQ(transport->requests().back().header("authorization"), "Bearer k-new")
        << "the new heartbeat runs at once";
}

TEST_F(AgentTest, APairingThatReplacedTheCurrentOneKeepsItUntilTheNewKeyWorked) {
    startPaired(paired("k-b", "Bay"));
    transport->script("pairing/redeem", Answer::json(200, pairingOK));
    // The new key's first beat is held so that the record can be checked between the pairing and
    // the proof that its key works.
    transport->script("heartbeat", Answer::json(200, heartbeatOK).heldUntilReleased());
    call(context, agent->pair("CODE", "Front desk"));
    settle();
    EXPECT_EQ(transport->requests("pairing/redeem")[0].header("authorization"), "Bearer k-b");
    // Had the agent stopped at this point, the next start would find both pairings and could still
    // fall back to Bay.
    EXPECT_EQ(store->record, paired("k-new", "Harbour", Pairing{DeviceKey{"k-b"}, "Bay"}));

    transport->release(transport->requests().size() - 1);
    settle();
    EXPECT_EQ(store->record, paired("k-new", "Harbour"));
}

TEST_F(AgentTest, AnInvalidPairingCodeEndsPairingAtOnce) {
    startPaired(paired("k-b", "Bay"));
    // Unlike device_removed, this refusal is about the code and not the key, so trying the next
    // key would not help and only one request is sent.
    transport->script("pairing/redeem", Answer::refusal(400, "pairing_code_invalid"));
    const Call paired_ = call(context, agent->pair("WRONG", "Front desk"));
    settle();
    EXPECT_EQ(*paired_.outcome, "pairingCodeInvalid");
    EXPECT_EQ(transport->requests("pairing/redeem").size(), 1u);
    EXPECT_EQ(agent->status(), AgentStatus::paired("Bay", Connection::connected));
    EXPECT_EQ(store->record, paired("k-b", "Bay"));
}

TEST_F(AgentTest, APairingTheKeyringDidNotTakeChangesNothing) {
    startPaired(paired("k-b", "Bay"));
    // The server has already given out k-new when the save fails. The agent must then stay with
    // k-b, as it would otherwise use a key that is gone after a restart.
    store->refusal = 7;
    transport->script("pairing/redeem", Answer::json(200, pairingOK));
    const Call paired_ = call(context, agent->pair("CODE", "Front desk"));
    settle();
    EXPECT_EQ(*paired_.outcome, "KeychainError 7");
    EXPECT_EQ(agent->status(), AgentStatus::paired("Bay", Connection::connected));
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(beats(), 1u) << "no new heartbeat";

    store->refusal.reset();
    // Shows that the key in use is still k-b, and not only the status.
    poll();
    settle();
    EXPECT_EQ(transport->requests().back().header("authorization"), "Bearer k-b");
}

TEST_F(AgentTest, PairingAgainReplacesTheHeartbeat) {
    startPaired(paired("k-b", "Bay"));
    transport->script("pairing/redeem", Answer::json(200, pairingOK));
    call(context, agent->pair("CODE", "Front desk"));
    settle();
    EXPECT_EQ(beats(), 2u);
    // After one interval there is one more beat, the third. Had the former heartbeat gone on
    // beside the new one, there would be two more.
    clock.advance(interval);
    settle();
    EXPECT_EQ(beats(), 3u) << "one heartbeat, not two";
    EXPECT_EQ(clock.sleepers(), 1u);
    const auto sent = transport->requests("heartbeat");
    EXPECT_EQ(sent[1].header("authorization"), "Bearer k-new");
    EXPECT_EQ(sent[2].header("authorization"), "Bearer k-new");
}

TEST_F(AgentTest, TheStoreNameOfACodeIsLookedUpWithTheCodeTrimmed) {
    // Looking up a store's name works without a pairing and leaves the status unpaired, so a code
    // can be checked before it is used.
    transport->script("pairing/lookup", Answer::json(200, R"({"storeName": "Harbour"})"));
    const Call lookUp = call(context, agent->storeName("\n  CODE-42 \r\n"));
    settle();
    EXPECT_EQ(*lookUp.outcome, "ok: Harbour");
    EXPECT_EQ(nlohmann::json::parse(transport->requests()[0].sent.body)["code"], "CODE-42");
    EXPECT_EQ(agent->status(), AgentStatus::unpaired());
}

TEST_F(AgentTest, AnUnchangedPrinterListIsSentOncePerKey) {
    startPaired(paired("k-b", "Bay"));
    // This beat finds the same list under the same key, so the count of reports stays at one.
    clock.advance(interval);
    settle();
    EXPECT_EQ(transport->requests("printers").size(), 1u);

    queues.set(std::vector<CUPSQueue>{queue("Front_Desk"), queue("Back_Office")});
    clock.advance(interval);
    settle();
    EXPECT_EQ(transport->requests("printers").size(), 2u) << "a changed list";

    // The list is the same as in the last report, but that one was sent under k-b. With k-new the
    // comparison fails and the list goes out a third time.
    transport->script("pairing/redeem", Answer::json(200, pairingOK));
    call(context, agent->pair("CODE", "Front desk"));
    settle();
    ASSERT_EQ(transport->requests("printers").size(), 3u) << "a new key";
    EXPECT_EQ(transport->requests("printers").back().header("authorization"), "Bearer k-new");
}

TEST_F(AgentTest, APrinterListTheServerRefusedIsLoggedAndNotSentAgainButOneThatFailedIs) {
    struct Case {
        std::string name;
        Answer answer;
        // 1 means the refusal settled the matter for this list, 2 that the next beat tried it
        // again.
        std::size_t sentInTwoBeats;
        std::vector<std::string> logLines;
    };
    const std::vector<Case> cases{
        {"400", Answer::refusal(400, "invalid_body", "printers[0].queue"), 1,
         {"Pelmora Relayo: the server refused the printer list (400 invalid_body printers[0].queue)"}},
        {"413", Answer::json(413, ""), 1, {"Pelmora Relayo: the server refused the printer list (413  )"}},
        {"500", Answer::json(500, ""), 2, {}},
        {"refused for another reason", Answer::refusal(403, "relayo_not_available"), 2, {}},
    };
    startPaired();
    int lists = 0;
    for (const auto& [name, answer, sent, lines] : cases) {
        SCOPED_TRACE(name);
        logLines.clear();
        const auto before = transport->requests("printers").size();
        // A new queue name for each row makes the list differ from the last one reported, or the
        // first beat would send nothing.
        queues.set(std::vector<CUPSQueue>{queue("Queue_" + std::to_string(++lists))});  // not sent yet
        // Only the first sending gets this answer. If the second beat tries again, it meets the
        // standing success, so no refusal carries over into the next row.
        transport->script("printers", answer);
        clock.advance(interval);
        settle();
        clock.advance(interval);
        settle();
        EXPECT_EQ(transport->requests("printers").size() - before, sent);
        EXPECT_EQ(logLines, lines);
    }
}

TEST_F(AgentTest, WithCUPSNotAnsweringNothingIsSent) {
    startPaired(paired("k-b", "Bay"));
    const auto last = agent->lastReport();
    // A queue reading without an answer is not taken for an empty list. Nothing is sent and the
    // last report stays, so the server keeps the printers it knows.
    queues.set(std::nullopt);
    clock.advance(interval);
    settle();
    EXPECT_EQ(transport->requests("printers").size(), 1u);
    EXPECT_EQ(agent->lastReport(), last);
}

TEST_F(AgentTest, CancellingDuringARequestEndsWithTheCancellationAndChangesNoStatus) {
    startPaired();
    transport->script("jobs", Answer::json(200, R"({"jobs": []})").heldUntilReleased());
    const Call polled = poll();
    settle();
    // Cancelling reaches the request under way, which the fake transport marks as cancelled. The
    // call ends as Cancelled and not as a failure of the server, so the status stays connected.
    polled.handle.cancel();
    settle();
    EXPECT_EQ(*polled.outcome, "cancelled");
    EXPECT_TRUE(transport->requests().back().cancelled);
    EXPECT_EQ(agent->status(), AgentStatus::paired("North Star", Connection::connected));
    EXPECT_TRUE(heard.empty());
}

// The system clock, telling how many sleeps are under way, so that a test
// can wait for a heartbeat to end.
class WatchedClock final : public Clock {
public:
    BootTime now() const override { return system_.now(); }
    platform::Date wall() const override { return system_.wall(); }
    Task<> sleep(BootTime until) override {
        ++sleeping;
        // A sleep can end by an exception as well as by time. The count goes down on both ways
        // out, otherwise release() below would wait for a sleep that is already over.
        try {
            auto sleep = system_.sleep(until);
            co_await sleep;
        } catch (...) {
            --sleeping;
            throw;
        }
        --sleeping;
    }

    // Sleeps begun and not yet ended. At zero, no heartbeat is waiting on this clock.
    int sleeping = 0;

private:
    SystemClock system_;
};

// The agent in real time over HTTP with a Secret Service for its pairing.
class AgentWithStoreTest : public testing::Test {
protected:
    AgentWithStoreTest() {
        testing_support::PrivateKeyring::forThisProgram();
        store.addPairingCode("CODE-42", "North Star");
        queues.set(std::vector<CUPSQueue>{queue("Front_Desk")});
    }

    // Every agent gets a pairing store object of its own under the same service name, so a second
    // agent can know of the first one's pairing only through the Secret Service. The interval of
    // 200 ms is real time here, short enough to wait for several beats.
    std::shared_ptr<Agent> makeAgent() {
        return std::make_shared<Agent>(RelayoAPI(store.baseURL(), "2.3 (41)", transport),
                                       std::make_shared<KeychainPairingStore>(service), 200ms, queues.reader(),
                                       context, clock, workers);
    }

    // Runs the context until the condition holds and checks it before each step. Nothing else ends
    // the loop, so the condition has to be one that the agent's own work brings about.
    template <typename Condition>
    void runUntil(Condition condition) {
        while (!condition()) context.iterate(true);
    }

    // Lets go of the agent and runs until its heartbeat has ended.
    void release(std::shared_ptr<Agent>& agent) {
        const std::weak_ptr<Agent> weak = agent;
        agent.reset();
        // Dropping the pointer is not enough: a beat under way may still hold the agent, its sleep
        // may go on, or a worker may be reading the queues. All three have to be over before the
        // context, clock and queues go, or before a second agent's beats are counted.
        runUntil([&] { return weak.expired() && clock.sleeping == 0 && workers.inFlight() == 0; });
    }

    std::vector<testing_support::StandInStore::Request> requestsFor(const std::string& path) {
        return store.requests(path);
    }

    // Apart for each test, also when a test runs again in one process.
    static inline int tests = 0;
    // The process id keeps programs running side by side apart, and the counter keeps the tests
    // within one process apart.
    const std::string service =
        "co.pelmora.relayo.agent-test-" + std::to_string(::getpid()) + "-" + std::to_string(++tests);
    MainContext context = MainContext::makePrivate();
    WatchedClock clock;
    Workers workers{1};
    // The store's own model answers, and checks every request's shape.
    testing_support::StandInStore store{testing_support::StandInStore::Options{.appVersion = "2.3 (41)"}};
    std::shared_ptr<CurlTransport> transport = std::make_shared<CurlTransport>();
    Queues queues;
};

TEST_F(AgentWithStoreTest, PairsBeatsReportsAndAnotherAgentGoesOnWithTheStoredPairing) {
    auto agent = makeAgent();
    agent->start();
    EXPECT_EQ(agent->status(), AgentStatus::unpaired());
    const Call paired_ = call(context, agent->pair("  CODE-42\n", "Front desk"));
    // The outcome is empty until the call has ended, whether well or badly, so this wait also ends
    // on a failure and the check below shows which one.
    runUntil([&] { return !paired_.outcome->empty(); });
    ASSERT_EQ(*paired_.outcome, "ok");
    EXPECT_EQ(agent->status().title(), "Connected to North Star");

    const auto keys = store.issuedKeys();
    ASSERT_EQ(keys.size(), 1u);
    // Two beats prove that the heartbeat repeats in real time, as the first one runs right after
    // pairing.
    runUntil([&] {
        return requestsFor("/api/relayo/heartbeat").size() >= 2 && !requestsFor("/api/relayo/printers").empty();
    });
    const auto printers = store.printers(keys[0]);
    ASSERT_TRUE(printers);
    EXPECT_EQ((*printers)[0]["queue"], "Front_Desk");
    // Every beat so far must carry the one key the store gave out, as a bearer token under the
    // header's lower-case name.
    for (const auto& beat : requestsFor("/api/relayo/heartbeat")) {
        const auto authorization = std::find(beat.headers.begin(), beat.headers.end(),
                                             std::pair<std::string, std::string>{"authorization", "Bearer " + keys[0]});
        EXPECT_NE(authorization, beat.headers.end());
    }
    release(agent);

    // This agent is given no pairing code. It can connect only with the key the first agent left
    // in the Secret Service.
    auto again = makeAgent();
    std::vector<AgentStatus> heard;
    again->observeStatus([&](const AgentStatus& status) { heard.push_back(status); });
    // The store keeps the first agent's requests too, so only a rise above this count shows that
    // the second agent sent a beat.
    const auto beatsBefore = requestsFor("/api/relayo/heartbeat").size();
    again->start();
    runUntil([&] { return heard.size() >= 2; });
    EXPECT_EQ(heard, (std::vector{AgentStatus::paired("North Star", Connection::connecting),
                                  AgentStatus::paired("North Star", Connection::connected)}));
    EXPECT_GT(requestsFor("/api/relayo/heartbeat").size(), beatsBefore);
    release(again);
}

}  // namespace
