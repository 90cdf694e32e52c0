#pragma once

#include "RelayoCore/Runtime/Task.hpp"

#include "Platform/Clock.hpp"

#include <chrono>

namespace relayo {

// The machine's boot clock (CLOCK_BOOTTIME): it never jumps with the wall
// clock, and unlike the steady clock it goes on counting while the machine
// sleeps, so a deadline set on it is kept across a suspend.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
};

using BootTime = BootClock::time_point;

// The agent's time: the boot clock for intervals and deadlines, the wall
// clock for dates that outlive the process.
class Clock {
public:
    virtual ~Clock() = default;

    virtual BootTime now() const = 0;
    virtual platform::Date wall() const = 0;

    // Suspends the current task until `now()` has reached `until` (at once,
    // on a later turn, when it has), with no slack. Cancelling the task ends
    // the sleep early: then it throws Cancelled, as it does when the task
    // was cancelled before it began.
    virtual Task<> sleep(BootTime until) = 0;
};

// What every clock's sleep does: it ends by its deadline (`wake`) or by
// the task's cancellation, which stops the watch and throws Cancelled; a
// task cancelled before the sleep began does not sleep at all.
class ClockSleep {
public:
    ClockSleep() = default;
    ClockSleep(const ClockSleep&) = delete;
    ClockSleep& operator=(const ClockSleep&) = delete;

    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> current) {
        return begin(Suspension::of(current));
    }
    void await_resume() const;

protected:
    ~ClockSleep() = default;

    // Starts watching for the deadline; it may call `wake` at once.
    virtual void watch() = 0;
    // Stops watching, the sleep being cancelled.
    virtual void unwatch() = 0;
    // The deadline came: the task goes on at a later turn of its context.
    void wake();
    const MainContext& context() const { return suspension_.task->context(); }

private:
    bool begin(Suspension suspension);

    Suspension suspension_;
    bool cancelled_ = false;
};

// The machine's clocks; each sleep is a timer on the boot clock, watched
// on the task's context.
class SystemClock final : public Clock {
public:
    BootTime now() const override { return BootClock::now(); }
    platform::Date wall() const override;
    Task<> sleep(BootTime until) override;
};

}  // namespace relayo
