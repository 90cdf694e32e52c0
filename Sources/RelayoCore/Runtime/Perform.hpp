#pragma once

#include "RelayoCore/API/RelayoAPI.hpp"
#include "RelayoCore/API/Transport.hpp"
#include "RelayoCore/Runtime/Task.hpp"

#include <memory>
#include <optional>

namespace relayo {

// One request in flight for the current task: cancelling the task cancels
// the request, whose completion then brings the cancellation back.
class Exchange {
public:
    Exchange(std::shared_ptr<Transport> transport, HTTPRequest request)
        : transport_(std::move(transport)), request_(std::move(request)) {}
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> current) {
        return start(Suspension::of(current));
    }
    // The transport's result; a task cancelled before the request went out
    // gets a cancelled failure, and nothing is sent.
    TransportResult await_resume();

private:
    bool start(Suspension suspension);

    std::shared_ptr<Transport> transport_;
    HTTPRequest request_;
    TaskState* task_ = nullptr;
    std::optional<TransportResult> result_;
};

// Sends the route's request through the API's transport and gives its
// answer on the task's context, throwing as RelayoAPI::perform does:
// Cancelled when the task was cancelled meanwhile.
template <typename Answer>
Task<Answer> perform(RelayoAPI api, RelayoAPI::Route<Answer> route) {
    Exchange exchange(api.transport(), route.request);
    auto result = co_await exchange;
    co_return route.read(RelayoAPI::answered(std::move(result)));
}

}  // namespace relayo
