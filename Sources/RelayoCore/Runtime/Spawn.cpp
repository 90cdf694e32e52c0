#include "RelayoCore/Runtime/Spawn.hpp"

#include "RelayoCore/Runtime/Cancelled.hpp"

namespace relayo {

namespace {

// The frame that runs a spawned task: it starts on a later turn of the
// task's context and frees itself when the task ends.
struct Detached {
    struct promise_type : detail::PromiseBase {
        promise_type(const std::shared_ptr<TaskState>& state, Task<>&) { task = state.get(); }

        Detached get_return_object() { return {}; }
        auto initial_suspend() noexcept {
            struct Posted {
                bool await_ready() noexcept { return false; }
                void await_suspend(std::coroutine_handle<promise_type> frame) noexcept {
                    Suspension::of(frame).resume();
                }
                void await_resume() noexcept {}
            };
            return Posted{};
        }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

Detached run(std::shared_ptr<TaskState> state, Task<> task) {
    try {
        co_await task;
    } catch (const Cancelled&) {
        // Ending by its cancellation is how a cancelled task finishes.
    }
    state->finish();
}

}  // namespace

TaskHandle spawn(const MainContext& context, Task<> task) {
    auto state = std::make_shared<TaskState>(context);
    run(state, std::move(task));
    return TaskHandle(std::move(state));
}

}  // namespace relayo
