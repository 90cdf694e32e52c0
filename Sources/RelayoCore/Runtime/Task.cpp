/*
 * Cancels a task once: sets the flag, then runs the taken-out handler.
 */
#include "RelayoCore/Runtime/Task.hpp"

namespace relayo {

void TaskState::cancel() {
    if (cancelled_ || finished_) return;
    cancelled_ = true;
    if (auto handler = std::exchange(onCancel_, nullptr)) handler();
}

}  // namespace relayo
