#pragma once

#include "RelayoCore/API/RelayoAPI.hpp"
#include "RelayoCore/API/ServerError.hpp"
#include "RelayoCore/AgentKeyError.hpp"
#include "RelayoCore/AgentStatus.hpp"
#include "RelayoCore/CUPS/CUPSQueue.hpp"
#include "RelayoCore/PairingStore.hpp"
#include "RelayoCore/Printers/ReportedPrinter.hpp"
#include "RelayoCore/Runtime/Clock.hpp"
#include "RelayoCore/Runtime/MainContext.hpp"
#include "RelayoCore/Runtime/Spawn.hpp"
#include "RelayoCore/Runtime/Task.hpp"
#include "RelayoCore/Runtime/Workers.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace relayo {

namespace detail {

template <typename>
struct TaskResult;
template <typename T>
struct TaskResult<Task<T>> {
    using type = T;
};

}  // namespace detail

// The computer's pairing with a store, kept alive by a heartbeat that also
// reports the printers, and the one gate through which every call to the
// store service that needs the device key passes (`authorized`): a removed
// device, a changed key, a required update or a lost connection is noticed
// there and shown as one status.
//
// Everything runs on the main context given (the host's main loop); only
// the reading of the print queues runs on a worker thread. Made with
// std::make_shared: the heartbeat holds the agent weakly and ends once the
// agent is gone. The host keeps the clock and the workers alive for longer
// than the agent and its heartbeat.
class Agent : public std::enable_shared_from_this<Agent> {
public:
    using KeyError = AgentKeyError;
    // Reads the installed print queues; nothing when CUPS cannot be asked.
    // Called on a worker thread.
    using QueueReader = std::function<std::optional<std::vector<CUPSQueue>>()>;
    using StatusObserver = std::function<void(const AgentStatus&)>;

    // The printer list the server last took (or refused for good) for a key.
    struct PrinterReport {
        DeviceKey key;
        std::vector<ReportedPrinter> printers;

        friend bool operator==(const PrinterReport&, const PrinterReport&) = default;
    };

    // Starts nothing. Throws std::invalid_argument when the heartbeat
    // interval is not positive: heartbeats would follow each other without
    // a pause.
    Agent(RelayoAPI api, std::shared_ptr<PairingStore> store, BootClock::duration heartbeatInterval,
          QueueReader queues, MainContext context, Clock& clock, Workers& workers);
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    const AgentStatus& status() const { return status_; }
    // A different status is told to every observer, in the order they were
    // added, before this returns; an equal one to none.
    void setStatus(AgentStatus status);
    // The handler hears later changes, not the current status.
    void observeStatus(StatusObserver observer);

    const RelayoAPI& api() const { return api_; }
    Workers& workers() const { return workers_; }
    BootClock::duration heartbeatInterval() const { return heartbeatInterval_; }
    const std::optional<PrinterReport>& lastReport() const { return lastReport_; }
    // The context the agent runs on, and its clock.
    const MainContext& context() const { return context_; }
    Clock& clock() const { return clock_; }

    // Loads the stored pairing, and starts the heartbeat when paired.
    void start();

    // Runs the body with the device key for one call to the store service
    // and gives its result, noticing on the way what the answer says about
    // the pairing. Throws KeyError notPaired (the body is not run) when
    // there is no key or the agent is not paired, KeyError pairingChanged
    // when the key changed during the call (its result is dropped); a
    // ServerError is passed on after it changed the status; anything else
    // (Cancelled among them) is passed on unchanged.
    template <typename Body,
              typename Result = typename detail::TaskResult<std::invoke_result_t<Body&, DeviceKey>>::type>
    Task<Result> authorized(Body body);

    // One heartbeat and, after a successful one, the printer report. Never
    // fails.
    Task<> refresh();

    // The name of the store behind a pairing code (white space around it
    // left aside). Throws the API's errors; changes nothing.
    Task<std::string> storeName(std::string forPairingCode);

    // Redeems a pairing code (white space around it left aside) for this
    // computer, asking the server to replace the current pairing, else the
    // previous one, else none, while it answers that the one offered was
    // removed. Throws the API's errors, or KeychainError when the pairing
    // could not be saved (then nothing changes).
    Task<> pair(std::string code, std::string computerName);

    // The server answered a poll for jobs: an inactive Ostrel is active
    // again.
    void dispatchAnswered();

private:
    // Who holds the key for one call, and with which store.
    struct Lent {
        DeviceKey key;
        std::string storeName;
    };

    void startHeartbeat();
    void forget(const std::string& because);
    void fallBack(const Pairing& to);
    Task<> reportPrinters();
    Task<> pair(std::string code, std::string computerName, std::optional<Pairing> replacing);

    // The steps of `authorized` around the body's call.
    Lent lend() const;
    void succeeded(const Lent& lent);
    [[noreturn]] void failed(const Lent& lent, std::exception_ptr failure);

    // The connection a paired status takes; nothing when not paired.
    void setConnection(const std::string& storeName, AgentStatus::Connection connection);
    // Saves the record, a failure being of no consequence.
    void saveIgnoringFailure(const PairingRecord& record);

    AgentStatus status_ = AgentStatus::unpaired();
    std::vector<StatusObserver> observers_;
    RelayoAPI api_;
    std::shared_ptr<PairingStore> store_;
    QueueReader readQueues_;
    std::optional<PrinterReport> lastReport_;
    BootClock::duration heartbeatInterval_;
    std::optional<DeviceKey> key_;
    std::optional<Pairing> previous_;
    std::optional<TaskHandle> heartbeat_;

    MainContext context_;
    Clock& clock_;
    Workers& workers_;
};

template <typename Body, typename Result>
Task<Result> Agent::authorized(Body body) {
    const Lent lent = lend();
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
    try {
        auto call = body(lent.key);
        if constexpr (std::is_void_v<Result>) {
            co_await call;
            result.emplace(true);
        } else {
            result.emplace(co_await call);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) failed(lent, failure);
    succeeded(lent);
    if constexpr (!std::is_void_v<Result>) co_return std::move(*result);
}

}  // namespace relayo
