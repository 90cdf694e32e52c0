/*
 * Checks how coroutine tasks start, hand results to each other and end when cancelled, on a
 * private main context driven by the test itself. The coroutines write what they see into a list
 * of notes; a test spawns one, turns the context with iterate() or drain(), and compares the
 * notes. A check made before such a turn shows what must not have happened yet.
 */
#include "RelayoCore/Runtime/Cancelled.hpp"
#include "RelayoCore/Runtime/FakeClock.hpp"
#include "RelayoCore/Runtime/Spawn.hpp"
#include "RelayoCore/Runtime/Task.hpp"

#include "Support/MainContextDrain.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using relayo::Cancelled;
using relayo::FakeClock;
using relayo::MainContext;
using relayo::Task;
using relayo::TaskHandle;
using relayo::isCancelled;
using relayo::spawn;
using testing_support::drain;
using namespace std::chrono_literals;

namespace {

// The text is taken by value because the body first runs after spawn() has returned, when a
// temporary would be gone; the list is a reference and has to outlive the task.
Task<> note(std::vector<std::string>& notes, std::string what) {
    notes.push_back(std::move(what));
    co_return;
}

Task<int> answer(int value) { co_return value; }

Task<int> failing() {
    throw std::runtime_error("no paper");
    // Never reached, but it makes the function a coroutine, so that the error comes out of
    // co_await and not out of the plain call.
    co_return 0;
}

Task<> collect(std::vector<std::string>& notes) {
    notes.push_back(std::to_string(co_await answer(42)));
    try {
        co_await failing();
    } catch (const std::runtime_error& error) {
        notes.push_back(error.what());
    }
}

Task<> seeTheFlag(std::vector<std::string>& notes) {
    notes.push_back((co_await isCancelled()) ? "cancelled" : "running");
    co_return;
}

Task<> parentOf(std::vector<std::string>& notes) {
    co_await seeTheFlag(notes);
    co_await seeTheFlag(notes);
}

// A child that sleeps until cancelled; the parent sees how it ended.
Task<> sleepForAnHour(FakeClock& clock) { co_await clock.sleep(clock.now() + 1h); }

Task<> waitForTheChild(FakeClock& clock, std::vector<std::string>& notes) {
    try {
        co_await sleepForAnHour(clock);
        notes.push_back("slept");
    } catch (const Cancelled&) {
        notes.push_back("cancelled");
    }
    // Catching Cancelled does not clear the flag, so the task can still tell that it was
    // cancelled.
    notes.push_back((co_await isCancelled()) ? "flag set" : "flag clear");
}

TEST(Task, ASpawnedTaskStartsOnTheContextsNextTurnNotWithinSpawn) {
    const auto context = MainContext::makePrivate();
    std::vector<std::string> notes;
    const TaskHandle handle = spawn(context, note(notes, "ran"));
    EXPECT_TRUE(notes.empty());
    EXPECT_FALSE(handle.isFinished());

    EXPECT_TRUE(context.iterate(false));
    EXPECT_EQ(notes, std::vector<std::string>{"ran"});
    EXPECT_TRUE(handle.isFinished());
}

TEST(Task, AChildsResultAndErrorReachTheTaskThatAwaitsIt) {
    const auto context = MainContext::makePrivate();
    std::vector<std::string> notes;
    // The handle is dropped at once, and the task still runs to its end.
    spawn(context, collect(notes));
    drain(context);
    EXPECT_EQ(notes, (std::vector<std::string>{"42", "no paper"}));
}

Task<> countTo(int count, int& reached) {
    for (int step = 0; step < count; ++step) reached += co_await answer(1);
}

// Each child that ends at once hands control straight back: a long run of
// them does not grow the stack.
TEST(Task, ManyChildrenEndingAtOnceDoNotGrowTheStack) {
    const auto context = MainContext::makePrivate();
    int reached = 0;
    // answer() ends without suspending, so if each of the 200,000 children resumed its parent in a
    // nested call, the stack could run out.
    spawn(context, countTo(200'000, reached));
    drain(context);
    EXPECT_EQ(reached, 200'000);
}

TEST(Task, ATaskCancelledBeforeItStartsStillRunsAndItsChildrenSeeTheFlag) {
    const auto context = MainContext::makePrivate();
    std::vector<std::string> notes;
    const TaskHandle handle = spawn(context, parentOf(notes));
    // Nothing has run yet, so the flag is set before the task's first line; both children still
    // run and see it.
    handle.cancel();
    drain(context);
    EXPECT_EQ(notes, (std::vector<std::string>{"cancelled", "cancelled"}));
    EXPECT_TRUE(handle.isFinished());
}

TEST(Task, CancellingDuringAChildsSleepEndsItWithCancelledOnALaterTurn) {
    const auto context = MainContext::makePrivate();
    FakeClock clock;
    std::vector<std::string> notes;
    const TaskHandle handle = spawn(context, waitForTheChild(clock, notes));
    drain(context);
    ASSERT_EQ(clock.sleepers(), 1u);

    // cancel() removes the sleeper at once but leaves resuming to the context, so the task does
    // not run inside its caller.
    handle.cancel();
    EXPECT_TRUE(notes.empty()) << "resumed within cancel()";
    EXPECT_EQ(clock.sleepers(), 0u);
    drain(context);
    EXPECT_EQ(notes, (std::vector<std::string>{"cancelled", "flag set"}));
    EXPECT_TRUE(handle.isFinished());

    // The sleep is over: the hour passing resumes nothing a second time.
    clock.advance(2h);
    drain(context);
    EXPECT_EQ(notes.size(), 2u);
}

TEST(Task, CancellingAFinishedTaskDoesNothing) {
    const auto context = MainContext::makePrivate();
    std::vector<std::string> notes;
    const TaskHandle handle = spawn(context, note(notes, "ran"));
    drain(context);
    handle.cancel();
    // A cancel that comes too late leaves no mark and queues no turn.
    EXPECT_FALSE(handle.isCancelled());
    EXPECT_TRUE(handle.isFinished());
    EXPECT_FALSE(context.iterate(false));

    // Nor does a handle of no task.
    TaskHandle().cancel();
}

Task<> escape() {
    throw std::logic_error("a fault in the task");
    co_return;
}

TEST(TaskDeathTest, AnErrorOtherThanCancelledEscapingASpawnedTaskEndsTheProcess) {
    // The threadsafe style starts the test program afresh for the child process and does not just
    // fork, which matters once other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            const auto context = MainContext::makePrivate();
            spawn(context, escape());
            drain(context);
        },
        "");
}

}  // namespace
