/*
 * Checks that sleeps on a clock end at the right time, in the right order and on the right turn of
 * the context. Each test spawns sleepAndNote tasks, drains the context so that they reach their
 * sleep, moves time or cancels, and drains again before reading the notes. With FakeClock, time
 * moves only through advance(), which makes sleeps due without resuming them. The SystemClock
 * tests use real time and keep their limits loose.
 */
#include "RelayoCore/Runtime/Cancelled.hpp"
#include "RelayoCore/Runtime/Clock.hpp"
#include "RelayoCore/Runtime/FakeClock.hpp"
#include "RelayoCore/Runtime/Spawn.hpp"

#include "Support/MainContextDrain.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using relayo::BootClock;
using relayo::BootTime;
using relayo::Cancelled;
using relayo::Clock;
using relayo::FakeClock;
using relayo::MainContext;
using relayo::SystemClock;
using relayo::Task;
using relayo::TaskHandle;
using relayo::spawn;
using testing_support::drain;
using namespace std::chrono_literals;

namespace {

// Sleeps until the deadline, then notes how the sleep ended.
Task<> sleepAndNote(Clock& clock, BootTime until, std::vector<std::string>& notes, std::string name) {
    // The clock and the notes are taken by reference and must outlive the task; the name is a
    // copy. Cancellation is caught here so that it shows up as a note.
    try {
        co_await clock.sleep(until);
        notes.push_back(name);
    } catch (const Cancelled&) {
        notes.push_back(name + " cancelled");
    }
}

class FakeClockTest : public testing::Test {
protected:
    MainContext context = MainContext::makePrivate();
    FakeClock clock;
    std::vector<std::string> notes;
};

TEST_F(FakeClockTest, ASleepEndsExactlyAtItsDeadlineOnALaterTurn) {
    spawn(context, sleepAndNote(clock, clock.now() + 5s, notes, "woke"));
    // Lets the task start and reach its sleep before time moves.
    drain(context);

    // One millisecond short of the 5 s deadline; the next advance reaches it exactly.
    clock.advance(4999ms);
    drain(context);
    EXPECT_TRUE(notes.empty());

    clock.advance(1ms);
    EXPECT_TRUE(notes.empty()) << "resumed within advance()";
    drain(context);
    EXPECT_EQ(notes, std::vector<std::string>{"woke"});
}

TEST_F(FakeClockTest, SleepsPassedAtOnceEndInTheOrderOfTheirDeadlines) {
    const BootTime start = clock.now();
    spawn(context, sleepAndNote(clock, start + 30s, notes, "30 s"));
    // Spawned as 30, 10, 20, so the expected order can come only from the deadlines. Advancing by
    // 60 s passes these three and leaves the 90 s sleep.
    spawn(context, sleepAndNote(clock, start + 10s, notes, "10 s"));
    spawn(context, sleepAndNote(clock, start + 20s, notes, "20 s"));
    const TaskHandle later = spawn(context, sleepAndNote(clock, start + 90s, notes, "90 s"));
    drain(context);

    clock.advance(1min);
    drain(context);
    EXPECT_EQ(notes, (std::vector<std::string>{"10 s", "20 s", "30 s"}));
    EXPECT_EQ(clock.sleepers(), 1u);
    // Ends the remaining sleep so that no task is still waiting on the clock when the fixture goes
    // away.
    later.cancel();
    drain(context);
}

TEST_F(FakeClockTest, ASleepUntilAPassedDeadlineEndsOnTheNextTurn) {
    spawn(context, sleepAndNote(clock, clock.now() - 1s, notes, "past"));
    spawn(context, sleepAndNote(clock, clock.now(), notes, "now"));
    // A single turn that does not block: the tasks start, but even a deadline already passed does
    // not let them continue within it.
    EXPECT_TRUE(context.iterate(false));  // both start
    EXPECT_TRUE(notes.empty());
    drain(context);
    EXPECT_EQ(notes, (std::vector<std::string>{"past", "now"}));
}

TEST_F(FakeClockTest, CancellingEndsOnlyThatTasksSleep) {
    const TaskHandle first = spawn(context, sleepAndNote(clock, clock.now() + 5s, notes, "first"));
    // The same deadline as the first, so the two sleeps can be told apart only by their tasks.
    spawn(context, sleepAndNote(clock, clock.now() + 5s, notes, "second"));
    drain(context);

    first.cancel();
    drain(context);
    EXPECT_EQ(notes, std::vector<std::string>{"first cancelled"});

    clock.advance(5s);
    drain(context);
    EXPECT_EQ(notes, (std::vector<std::string>{"first cancelled", "second"}));
}

TEST_F(FakeClockTest, ASleepInACancelledTaskThrowsCancelledWithoutWaiting) {
    const TaskHandle handle = spawn(context, sleepAndNote(clock, clock.now() + 1h, notes, "slept"));
    // Cancelled before its first turn. The body still runs, as the note shows, but the sleep
    // throws at once and never registers with the clock.
    handle.cancel();
    drain(context);
    EXPECT_EQ(notes, std::vector<std::string>{"slept cancelled"});
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(FakeClockTest, BootAndWallTimeMoveTogether) {
    const BootTime boot = clock.now();
    const platform::Date wall = clock.wall();
    clock.advance(90s + 250ms);
    // 90 s plus 250 ms is 90250 ms, and both clocks must move by just that.
    EXPECT_EQ(clock.now() - boot, 90250ms);
    EXPECT_EQ(clock.wall() - wall, 90250ms);
}

// The machine's boot clock, once for real: no timing is asserted beyond
// the sleep ending by itself.
TEST(RelayoSystemClock, AShortSleepOnTheBootClockEnds) {
    const auto context = MainContext::makePrivate();
    SystemClock clock;
    std::vector<std::string> notes;
    const BootTime start = clock.now();
    const TaskHandle handle = spawn(context, sleepAndNote(clock, start + 20ms, notes, "woke"));
    while (!handle.isFinished()) context.iterate(true);
    EXPECT_EQ(notes, std::vector<std::string>{"woke"});
    EXPECT_GE(clock.now(), start + 20ms);
}

TEST(RelayoSystemClock, CancellingALongSleepEndsItWithCancelled) {
    const auto context = MainContext::makePrivate();
    SystemClock clock;
    std::vector<std::string> notes;
    const TaskHandle handle = spawn(context, sleepAndNote(clock, clock.now() + 1h, notes, "slept"));
    // The sleep has to be under way before it is cancelled; otherwise this would test the case of
    // a task cancelled early.
    drain(context);
    handle.cancel();
    while (!handle.isFinished()) context.iterate(true);
    EXPECT_EQ(notes, std::vector<std::string>{"slept cancelled"});
}

TEST(RelayoSystemClock, TellsTheBootClockAndTheWallClock) {
    SystemClock clock;
    timespec boot{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    // Read before clock.now(), so it is a lower bound. The hour above it leaves room for a slow
    // machine, yet still exposes a clock with another origin.
    const auto before = BootTime(std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec));
    EXPECT_GE(clock.now(), before);
    EXPECT_LT(clock.now(), before + 1h);
    const auto wall = std::chrono::system_clock::now();
    EXPECT_LT(std::chrono::abs(clock.wall() - wall), 1h);
}

}  // namespace
