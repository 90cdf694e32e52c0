#pragma once

#include "RelayoCore/Runtime/MainContext.hpp"
#include "RelayoCore/Runtime/Task.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace relayo {

// A few threads for work that must not hold up the main loop: CUPS calls
// and PDF measuring. Work is taken in the order it was handed over.
class Workers {
public:
    explicit Workers(unsigned threads = 2);
    // Lets the work handed over run to its end, then ends the threads.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Runs `work` on one of the threads, then `done` on the context.
    void run(const MainContext& context, std::function<void()> work, std::function<void()> done);

    // Work handed over whose `done` has not run yet.
    unsigned inFlight() const { return *inFlight_; }

private:
    void serve();

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    bool ending_ = false;
    // Shared with the posted ends, which may run after the threads are gone.
    std::shared_ptr<std::atomic<unsigned>> inFlight_ = std::make_shared<std::atomic<unsigned>>(0);
    std::vector<std::thread> threads_;
};

template <typename Result>
class Offloaded {
public:
    Offloaded(Workers& workers, std::function<Result()> work) : workers_(workers), work_(std::move(work)) {}
    Offloaded(const Offloaded&) = delete;
    Offloaded& operator=(const Offloaded&) = delete;

    bool await_ready() const noexcept { return false; }

    // No handler for cancellation: the work cannot be interrupted, and the
    // task learns of a cancellation at its next sleep or request.
    template <typename Promise>
    void await_suspend(std::coroutine_handle<Promise> current) {
        const Suspension suspension = Suspension::of(current);
        workers_.run(
            suspension.task->context(),
            [this] {
                try {
                    if constexpr (std::is_void_v<Result>) {
                        work_();
                    } else {
                        result_.emplace(work_());
                    }
                } catch (...) {
                    error_ = std::current_exception();
                }
            },
            [handle = suspension.handle] { handle.resume(); });
    }

    Result await_resume() {
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<Result>) return std::move(*result_);
    }

private:
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;

    Workers& workers_;
    std::function<Result()> work_;
    std::optional<Stored> result_;
    std::exception_ptr error_;
};

// Runs `work` on a worker thread and gives its result (or throws what it
// threw) back on the task's context. Cancelling the task does not
// interrupt the work: it runs to its end and its result comes back.
template <typename Work, typename Result = std::invoke_result_t<Work>>
Task<Result> offload(Workers& workers, Work work) {
    Offloaded<Result> offloaded(workers, std::move(work));
    co_return co_await offloaded;
}

}  // namespace relayo
