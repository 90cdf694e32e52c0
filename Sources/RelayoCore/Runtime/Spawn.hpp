#pragma once

#include "RelayoCore/Runtime/MainContext.hpp"
#include "RelayoCore/Runtime/Task.hpp"

#include <memory>

namespace relayo {

// A spawned task, for its owner to cancel. Copies share the task; letting
// go of every copy neither cancels nor ends it. Used on the task's context.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}

    // Sets the task's cancellation flag and ends its current sleep or
    // request, if it is in one; the task goes on from there on a later turn
    // of its context. Nothing for a task that was cancelled or has finished.
    void cancel() const {
        if (state_) state_->cancel();
    }
    bool isCancelled() const { return state_ && state_->isCancelled(); }
    bool isFinished() const { return state_ && state_->isFinished(); }

private:
    std::shared_ptr<TaskState> state_;
};

// Starts the task on the context's next turn (never within this call, so
// that the caller can keep the handle before the task can end) and lets it
// run there. A task cancelled before it starts still starts, and sees the
// flag. A task that ends with Cancelled has simply finished; any other
// error it lets escape ends the process, as one escaping a thread does.
// A task still suspended when its context is let go is never freed: cancel
// it and let the context run until it has finished.
TaskHandle spawn(const MainContext& context, Task<> task);

}  // namespace relayo
