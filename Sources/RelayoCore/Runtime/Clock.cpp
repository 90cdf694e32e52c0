/*
 * Lets a coroutine sleep until a boot-clock time, using a timer descriptor watched by a GLib main
 * context. Beginning a sleep registers a cancel handler and then arms the timer. Whichever comes
 * first removes the other before it resumes the task, so one sleep resumes it once. A cancelled
 * sleep ends by throwing Cancelled.
 */
#include "RelayoCore/Runtime/Clock.hpp"

#include "RelayoCore/Runtime/Cancelled.hpp"

#include "Platform/OwnedDescriptor.hpp"

#include <glib-unix.h>
#include <sys/timerfd.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace relayo {

namespace {

// One sleep on an absolute boot-clock timer: a deadline that passes while
// the machine sleeps fires as soon as it wakes.
class BootSleep final : public ClockSleep {
public:
    explicit BootSleep(BootTime until) : until_(until) {}
    ~BootSleep() { unwatch(); }

private:
    void watch() override {
        timer_ = platform::OwnedDescriptor(timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
        if (!timer_) throw std::system_error(errno, std::generic_category(), "timerfd_create");
        // A deadline of zero would disarm the timer; the boot clock is past
        // its first nanosecond anyway.
        const auto since = std::max(until_.time_since_epoch(), BootClock::duration(1));
        // The kernel wants whole seconds and a remainder below one second: 2.5 s becomes 2 and
        // 500000000.
        const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
        itimerspec deadline{};
        deadline.it_value.tv_sec = seconds.count();
        deadline.it_value.tv_nsec = (since - seconds).count();
        if (timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &deadline, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "timerfd_settime");
        source_ = g_unix_fd_source_new(timer_.get(), G_IO_IN);
        // The source holds a bare pointer to this object, so it must be destroyed before the
        // object is; the destructor sees to that.
        g_source_set_callback(source_, G_SOURCE_FUNC(&BootSleep::fired), this, nullptr);
        g_source_attach(source_, context().get());
    }

    void unwatch() override {
        // Runs again in the destructor after a timer or a cancel has already cleaned up, hence the
        // check and the reset to null.
        if (source_) {
            g_source_destroy(source_);
            g_source_unref(source_);
            source_ = nullptr;
        }
        timer_.close();
    }

    static gboolean fired(int, GIOCondition, gpointer data) {
        auto* sleep = static_cast<BootSleep*>(data);
        sleep->unwatch();
        // Must stay the last use of the object: resuming may finish the coroutine whose frame
        // holds it.
        sleep->wake();
        return G_SOURCE_REMOVE;
    }

    BootTime until_;
    platform::OwnedDescriptor timer_;
    GSource* source_ = nullptr;
};

// Keeps the sleep in the coroutine's frame, so its address holds while the timer and cancel
// handler point to it.
Task<> sleepOnBootClock(BootTime until) {
    BootSleep sleep(until);
    co_await sleep;
}

}  // namespace

bool ClockSleep::begin(Suspension suspension) {
    suspension_ = suspension;
    // Already cancelled: no timer is set and the task is not suspended, and await_resume throws.
    if (suspension_.task->isCancelled()) {
        cancelled_ = true;
        return false;
    }
    suspension_.task->onCancel([this] {
        unwatch();
        cancelled_ = true;
        suspension_.resume();
    });
    try {
        watch();
    } catch (...) {
        // The handler captures this object, so it must not outlive a sleep that never started.
        suspension_.task->clearOnCancel();
        throw;
    }
    return true;
}

void ClockSleep::wake() {
    suspension_.task->clearOnCancel();
    suspension_.resume();
}

void ClockSleep::await_resume() const {
    if (cancelled_) throw Cancelled();
}

BootClock::time_point BootClock::now() noexcept {
    timespec now{};
    // The same clock as the timer's, so a deadline reckoned from now() means the same moment to
    // both.
    clock_gettime(CLOCK_BOOTTIME, &now);
    return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

platform::Date SystemClock::wall() const { return platform::systemClock()(); }

Task<> SystemClock::sleep(BootTime until) { return sleepOnBootClock(until); }

}  // namespace relayo
