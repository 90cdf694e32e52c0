#include "RelayoCore/Runtime/Perform.hpp"

#include "RelayoCore/API/CurlTransport.hpp"
#include "RelayoCore/API/ServerError.hpp"
#include "RelayoCore/Runtime/Spawn.hpp"

#include "Support/MainContextDrain.hpp"
#include "Support/StandInStore.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

using relayo::Cancelled;
using relayo::CurlTransport;
using relayo::DeviceKey;
using relayo::JobOffers;
using relayo::MainContext;
using relayo::RelayoAPI;
using relayo::ServerError;
using relayo::Task;
using relayo::TaskHandle;
using relayo::perform;
using relayo::spawn;
using testing_support::drain;
using testing_support::StandInStore;
using Answer = StandInStore::Answer;
using namespace std::chrono_literals;

namespace {

const DeviceKey key{"k-7Hq2"};

// How a route awaited in a task ended, and on which thread it came back.
struct Outcome {
    std::string text;
    std::thread::id thread;
};

// The API is taken by value and so lives in the coroutine's frame. The outcome is only referenced
// and has to outlive the task.
Task<> beat(RelayoAPI api, Outcome& outcome) {
    try {
        const auto heartbeat = co_await perform(api, api.heartbeat(key));
        outcome.text = heartbeat.updateRequired ? "update required" : "up to date";
    } catch (const Cancelled&) {
        outcome.text = "cancelled";
    } catch (const ServerError& error) {
        // Only this alternative of the error is written out with its status and code; the others
        // become a bare "refused".
        const auto* other = std::get_if<ServerError::Other>(&error.reason);
        outcome.text = other ? "refused: " + std::to_string(other->status) + " " + other->code.value_or("") : "refused";
    }
    // Placed after the handlers, so the thread is recorded for an answer, a refusal and a
    // cancellation alike.
    outcome.thread = std::this_thread::get_id();
}

Task<> poll(RelayoAPI api, Outcome& outcome) {
    try {
        const JobOffers offers = co_await perform(api, api.jobs(key, 25));
        outcome.text = std::to_string(offers.offers.size()) + " offers";
    } catch (const Cancelled&) {
        outcome.text = "cancelled";
    }
    outcome.thread = std::this_thread::get_id();
}

class PerformTest : public testing::Test {
protected:
    // Turns the context on the test's own thread until the task is done, which is why the tests
    // can compare the recorded thread with their own.
    void runUntilFinished(const TaskHandle& handle) {
        while (!handle.isFinished()) context.iterate(true);
    }

    MainContext context = MainContext::makePrivate();
    StandInStore store{StandInStore::Options{.appVersion = "2.3 (41)"}};
    // Needs the store's address, so it must stay declared after the store.
    RelayoAPI api{store.baseURL(), "2.3 (41)", std::make_shared<CurlTransport>()};
    Outcome outcome;
};

TEST_F(PerformTest, TheAnswerComesBackOnTheContextsThread) {
    store.script("/api/relayo/heartbeat", Answer(200, {{"content-type", "application/json"}}, R"({"updateRequired": true})"));
    runUntilFinished(spawn(context, beat(api, outcome)));
    EXPECT_EQ(outcome.text, "update required");
    EXPECT_EQ(outcome.thread, std::this_thread::get_id());
    EXPECT_EQ(store.requests().size(), 1u);
}

TEST_F(PerformTest, CancellingTheTaskMidRequestEndsItWithCancelledAndClosesTheConnection) {
    // The held answer keeps the request open, so that there is something to cancel.
    store.script("/api/relayo/jobs", Answer::held(R"({"jobs": []})"));
    const TaskHandle handle = spawn(context, poll(api, outcome));
    // The first turn starts the task and sends its request. Waiting for the store to see it makes
    // sure that the cancel below comes in mid-request.
    EXPECT_TRUE(context.iterate(false));
    store.waitForRequest(1);

    handle.cancel();
    // cancel() must not resume the coroutine from within the call; the text stays empty until the
    // context is turned again.
    EXPECT_EQ(outcome.text, "") << "resumed within cancel()";
    runUntilFinished(handle);
    EXPECT_EQ(outcome.text, "cancelled");
    EXPECT_EQ(outcome.thread, std::this_thread::get_id());
    // Ending the task is not enough: the connection to the server has to be closed too.
    EXPECT_TRUE(store.waitForClose(1));
}

// The task is cancelled before the context has turned once, so it ends with Cancelled and the
// store sees no request.
TEST_F(PerformTest, ATaskCancelledBeforeItsRequestSendsNothing) {
    const TaskHandle handle = spawn(context, beat(api, outcome));
    handle.cancel();
    drain(context);
    EXPECT_EQ(outcome.text, "cancelled");
    EXPECT_TRUE(store.requests().empty());
}

TEST_F(PerformTest, ARefusalOfTheServiceComesBackAsItsServerError) {
    store.script("/api/relayo/heartbeat", Answer::refusal(404, "route_not_found"));
    runUntilFinished(spawn(context, beat(api, outcome)));
    EXPECT_EQ(outcome.text, "refused: 404 route_not_found");
}

}  // namespace
