/*
 * Sends the request and parks the task until the transport's completion stores the result and
 * posts the resumption.
 */
#include "RelayoCore/Runtime/Perform.hpp"

namespace relayo {

bool Exchange::start(Suspension suspension) {
    task_ = suspension.task;
    if (task_->isCancelled()) {
        result_ = TransportFailure{TransportFailure::Kind::cancelled, "The request was cancelled before it was sent."};
        return false;
    }
    const auto request = transport_->start(std::move(request_), [this, suspension](TransportResult result) {
        result_ = std::move(result);
        suspension.resume();
    });
    // The handler only asks the transport to cancel; the task goes on when the completion arrives.
    task_->onCancel([transport = transport_, request] { transport->cancel(request); });
    return true;
}

TransportResult Exchange::await_resume() {
    task_->clearOnCancel();
    return std::move(*result_);
}

}  // namespace relayo
