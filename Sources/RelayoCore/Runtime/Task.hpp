#pragma once

#include "RelayoCore/Runtime/MainContext.hpp"

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace relayo {

// What one spawned task and every task it awaits share: the context it runs
// on and whether it was cancelled. Cancelling sets the flag and ends the
// current suspension if that suspension can be ended (a sleep, a request);
// work that cannot be interrupted runs to its end, and the task sees the
// flag at its next suspension. Used on the task's context only.
class TaskState {
public:
    explicit TaskState(MainContext context) : context_(std::move(context)) {}
    TaskState(const TaskState&) = delete;
    TaskState& operator=(const TaskState&) = delete;

    const MainContext& context() const { return context_; }
    bool isCancelled() const { return cancelled_; }
    bool isFinished() const { return finished_; }

    // Does nothing once the task is cancelled or finished.
    void cancel();
    void finish() { finished_ = true; }

    // How to end the current suspension early: it must post the task's
    // resumption, never resume it within the call. Cleared by the
    // suspension when it ends by itself.
    void onCancel(std::function<void()> handler) { onCancel_ = std::move(handler); }
    void clearOnCancel() { onCancel_ = nullptr; }

private:
    MainContext context_;
    bool cancelled_ = false;
    bool finished_ = false;
    std::function<void()> onCancel_;
};

// A task suspended in a wait, as whatever ends the wait sees it.
struct Suspension {
    TaskState* task = nullptr;
    std::coroutine_handle<> handle;

    // Resumes the task on its context's next turn. From any thread, once.
    void resume() const {
        task->context().post([handle = handle] { handle.resume(); });
    }

    template <typename Promise>
    static Suspension of(std::coroutine_handle<Promise> handle) {
        return {handle.promise().task, handle};
    }
};

namespace detail {

struct PromiseBase {
    TaskState* task = nullptr;  // set when the task is awaited or spawned
    std::coroutine_handle<> continuation;
    std::exception_ptr error;
    // While the awaiting task is still starting this one, the end must not
    // resume it: the start returns, and the awaiting task goes on from there.
    bool starting = false;
    bool ended = false;

    // At its end a task hands control straight to the one awaiting it.
    struct Finish {
        bool await_ready() noexcept { return false; }
        template <typename Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> done) noexcept {
            PromiseBase& promise = done.promise();
            promise.ended = true;
            if (promise.starting || !promise.continuation) return std::noop_coroutine();
            return promise.continuation;
        }
        void await_resume() noexcept {}
    };

    std::suspend_always initial_suspend() noexcept { return {}; }
    Finish final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct ResultPromise : PromiseBase {
    std::optional<T> value;
    template <typename U>
    void return_value(U&& result) {
        value.emplace(std::forward<U>(result));
    }
    T take() { return std::move(*value); }
};

template <>
struct ResultPromise<void> : PromiseBase {
    void return_void() {}
    void take() {}
};

}  // namespace detail

// A piece of asynchronous work that gives a T: lazy (it starts when
// awaited), and run as part of the task that awaits it, sharing that
// task's context and cancellation. Awaiting it gives its result or throws
// what it threw.
template <typename T = void>
class [[nodiscard]] Task {
public:
    struct promise_type : detail::ResultPromise<T> {
        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~Task() {
        if (handle_) handle_.destroy();
    }

    struct Awaiter {
        Handle child;

        bool await_ready() noexcept { return false; }
        // Runs the child up to its first suspension. A child that ended by
        // then lets the parent go on without suspending: a loop of children
        // that end at once does not deepen the stack, whether or not the
        // compiler turns the hand-over at their ends into a jump.
        template <typename Promise>
        bool await_suspend(std::coroutine_handle<Promise> parent) {
            auto& promise = child.promise();
            promise.task = parent.promise().task;
            promise.continuation = parent;
            promise.starting = true;
            child.resume();
            promise.starting = false;
            return !promise.ended;
        }
        T await_resume() {
            if (child.promise().error) std::rethrow_exception(child.promise().error);
            return child.promise().take();
        }
    };
    Awaiter operator co_await() const noexcept { return Awaiter{handle_}; }

private:
    explicit Task(Handle handle) : handle_(handle) {}

    Handle handle_;
};

struct CancellationCheck {
    bool cancelled = false;

    bool await_ready() noexcept { return false; }
    template <typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> current) noexcept {
        cancelled = current.promise().task->isCancelled();
        return false;
    }
    bool await_resume() noexcept { return cancelled; }
};

// Whether the current task was cancelled: `co_await isCancelled()`.
inline CancellationCheck isCancelled() { return {}; }

}  // namespace relayo
