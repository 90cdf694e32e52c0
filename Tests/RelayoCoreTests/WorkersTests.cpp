/*
 * Checks that work handed to worker threads runs away from the task's own thread and comes back to
 * it. A task awaits offload(), and the result or error reaches it on the context that the test
 * drains. drain() is given the workers where the test needs to wait for work that is still out.
 */
#include "RelayoCore/Runtime/Cancelled.hpp"
#include "RelayoCore/Runtime/FakeClock.hpp"
#include "RelayoCore/Runtime/Spawn.hpp"
#include "RelayoCore/Runtime/Workers.hpp"

#include "Support/MainContextDrain.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using relayo::Cancelled;
using relayo::FakeClock;
using relayo::MainContext;
using relayo::Task;
using relayo::TaskHandle;
using relayo::Workers;
using relayo::isCancelled;
using relayo::offload;
using relayo::spawn;
using testing_support::drain;
using namespace std::chrono_literals;

namespace {

struct Threads {
    std::thread::id work;
    std::thread::id resumed;
    int result = 0;
};

Task<> measure(Workers& workers, Threads& threads) {
    auto work = [&threads] {
        threads.work = std::this_thread::get_id();
        return 7;
    };
    threads.result = co_await offload(workers, work);
    threads.resumed = std::this_thread::get_id();
}

TEST(Workers, OffloadedWorkRunsOnAnotherThreadAndItsResultComesBackOnTheContext) {
    const auto context = MainContext::makePrivate();
    Workers workers;
    Threads threads;
    spawn(context, measure(workers, threads));
    drain(context, &workers);
    EXPECT_EQ(threads.result, 7);
    // Work that did not run would leave a default thread id, which differs from this thread's as
    // well; the result of 7 above rules that out.
    EXPECT_NE(threads.work, std::this_thread::get_id());
    EXPECT_EQ(threads.resumed, std::this_thread::get_id());
}

Task<> failInTheWorker(Workers& workers, std::string& seen) {
    auto work = [] { throw std::runtime_error("the printer went away"); };
    try {
        co_await offload(workers, work);
    } catch (const std::runtime_error& error) {
        seen = error.what();
    }
}

TEST(Workers, AnErrorInOffloadedWorkIsThrownInTheTask) {
    const auto context = MainContext::makePrivate();
    Workers workers;
    std::string seen;
    spawn(context, failInTheWorker(workers, seen));
    drain(context, &workers);
    EXPECT_EQ(seen, "the printer went away");
}

// Work that waits until the test lets it go on, then notes that it ended.
struct Gate {
    std::promise<void> started;
    std::promise<void> goOn;
    // Built from goOn, so it has to be declared after it.
    std::shared_future<void> opened = goOn.get_future().share();
};

Task<> offloadThenSleep(Workers& workers, Gate& gate, FakeClock& clock, std::vector<std::string>& notes) {
    auto work = [&gate] {
        gate.started.set_value();
        gate.opened.wait();
        return std::string("submitted");
    };
    notes.push_back(co_await offload(workers, work));
    notes.push_back((co_await isCancelled()) ? "flag set" : "flag clear");
    try {
        // The flag is already set when the sleep begins in the test below, and it ends with
        // Cancelled although the clock is not moved.
        co_await clock.sleep(clock.now() + 5s);
        notes.push_back("slept");
    } catch (const Cancelled&) {
        notes.push_back("sleep cancelled");
    }
}

TEST(Workers, CancellingDoesNotInterruptOffloadedWorkAndTheTaskThenSeesTheFlag) {
    const auto context = MainContext::makePrivate();
    Workers workers;
    FakeClock clock;
    Gate gate;
    std::vector<std::string> notes;
    const TaskHandle handle = spawn(context, offloadThenSleep(workers, gate, clock, notes));
    EXPECT_TRUE(context.iterate(false));
    // Makes sure that the work has begun before the cancel; otherwise the test would not show that
    // running work is left alone.
    gate.started.get_future().wait();

    handle.cancel();
    // The workers are left out of this drain, as the work is held at the gate until goOn is set
    // below.
    drain(context);
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(workers.inFlight(), 1u);

    gate.goOn.set_value();
    drain(context, &workers);
    EXPECT_EQ(notes, (std::vector<std::string>{"submitted", "flag set", "sleep cancelled"}));
    EXPECT_TRUE(handle.isFinished());
}

TEST(Workers, WorkHandedOverRunsToItsEndBeforeTheWorkersGo) {
    const auto context = MainContext::makePrivate();
    // Different ints can be written by different threads without a lock; the packed bits of a
    // vector of bool could not.
    std::vector<int> done(8, 0);
    {
        Workers workers(2);
        for (auto& each : done) {
            workers.run(
                context, [&each] { each = 1; }, [] {});
        }
    }
    // Checked before the context turns, so leaving the scope above must by itself have waited for
    // the eight pieces of work.
    EXPECT_EQ(done, std::vector<int>(8, 1));
    drain(context);
}

}  // namespace
