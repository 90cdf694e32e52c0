#include "RelayoCore/Agent.hpp"

#include "RelayoCore/Runtime/Cancelled.hpp"
#include "RelayoCore/Runtime/Perform.hpp"

#include "Platform/SystemLog.hpp"
#include "Platform/Unicode.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace relayo {

namespace {

using Connection = AgentStatus::Connection;

// The connection that a refusal of the service means for a paired agent;
// nothing for refusals that say nothing about the connection.
std::optional<Connection> connectionAfter(const ServerError& error) {
    return std::visit(
        [](const auto& reason) -> std::optional<Connection> {
            using Reason = std::decay_t<decltype(reason)>;
            if constexpr (std::is_same_v<Reason, ServerError::Other>) {
                if (reason.status >= 500 && !reason.code) return Connection::unreachable;
                return std::nullopt;
            } else if constexpr (std::is_same_v<Reason, ServerError::UnexpectedResponse> ||
                                 std::is_same_v<Reason, ServerError::Unreachable>) {
                return Connection::unreachable;
            } else if constexpr (std::is_same_v<Reason, ServerError::OstrelInactive>) {
                return Connection::ostrelInactive;
            } else if constexpr (std::is_same_v<Reason, ServerError::UpdateRequired>) {
                return Connection::updateRequired;
            } else {
                return std::nullopt;
            }
        },
        error.reason);
}

const AgentStatus::Paired* pairedStatus(const AgentStatus& status) {
    return std::get_if<AgentStatus::Paired>(&status.state);
}

std::string trimmedCode(const std::string& code) { return std::string(platform::trimmed(code)); }

// One beat of the heartbeat after another for as long as the agent lives
// and the task is not cancelled: the first at once, then one interval
// after the later of the previous deadline and the start of the beat just
// done. A beat that took longer than the interval, or a machine that slept
// past the deadline, gives one beat at once and the rhythm again from
// there, never a second beat to catch up.
Task<> heartbeatLoop(std::weak_ptr<Agent> weak, Clock& clock) {
    BootTime next = clock.now();
    while (!co_await isCancelled()) {
        const BootTime beatStart = clock.now();
        BootClock::duration interval;
        {
            const auto agent = weak.lock();
            if (!agent) co_return;
            auto beat = agent->refresh();
            co_await beat;
            interval = agent->heartbeatInterval();
        }  // the agent is let go before the sleep: the sleep must not keep it alive
        next = std::max(next + interval, beatStart + interval);
        try {
            auto sleep = clock.sleep(next);
            co_await sleep;
        } catch (const Cancelled&) {
        }
    }
}

}  // namespace

Agent::Agent(RelayoAPI api, std::shared_ptr<PairingStore> store, BootClock::duration heartbeatInterval,
             QueueReader queues, MainContext context, Clock& clock, Workers& workers)
    : api_(std::move(api)),
      store_(std::move(store)),
      readQueues_(std::move(queues)),
      heartbeatInterval_(heartbeatInterval),
      context_(std::move(context)),
      clock_(clock),
      workers_(workers) {
    if (heartbeatInterval_ <= BootClock::duration::zero())
        throw std::invalid_argument("The heartbeat interval must be longer than nothing.");
    if (!store_) throw std::invalid_argument("The agent needs a pairing store.");
    if (!readQueues_) throw std::invalid_argument("The agent needs a way to read the print queues.");
}

void Agent::setStatus(AgentStatus status) {
    if (status == status_) return;
    status_ = std::move(status);
    // An observer may add another: index, not iterators.
    for (std::size_t observer = 0; observer < observers_.size(); ++observer) {
        const auto handler = observers_[observer];
        handler(status_);
    }
}

void Agent::observeStatus(StatusObserver observer) { observers_.push_back(std::move(observer)); }

void Agent::setConnection(const std::string& storeName, Connection connection) {
    setStatus(AgentStatus::paired(storeName, connection));
}

void Agent::saveIgnoringFailure(const PairingRecord& record) {
    try {
        store_->save(record);
    } catch (const KeychainError&) {
        // The memory state changes anyway; the next save may take.
    }
}

void Agent::start() {
    const auto record = store_->load();
    if (!record) {
        setStatus(AgentStatus::unpaired());
        return;
    }
    if (const auto* removed = std::get_if<PairingRecord::Removed>(&record->value)) {
        setStatus(AgentStatus::removed(removed->message));
        return;
    }
    const auto& paired = std::get<PairingRecord::Paired>(record->value);
    key_ = paired.key;
    previous_ = paired.previous;
    setStatus(AgentStatus::paired(paired.storeName, Connection::connecting));
    startHeartbeat();
}

void Agent::startHeartbeat() {
    if (heartbeat_) heartbeat_->cancel();
    heartbeat_ = spawn(context_, heartbeatLoop(weak_from_this(), clock_));
}

void Agent::forget(const std::string& because) {
    if (heartbeat_) heartbeat_->cancel();
    heartbeat_.reset();
    key_.reset();
    previous_.reset();
    saveIgnoringFailure(PairingRecord{PairingRecord::Removed{because}});
    setStatus(AgentStatus::removed(because));
}

void Agent::fallBack(const Pairing& to) {
    const Pairing pairing = to;  // `to` may be the previous pairing itself
    previous_.reset();
    key_ = pairing.key;
    saveIgnoringFailure(PairingRecord{PairingRecord::Paired{pairing.key, pairing.storeName, std::nullopt}});
    setStatus(AgentStatus::paired(pairing.storeName, Connection::connecting));
}

Agent::Lent Agent::lend() const {
    const auto* paired = pairedStatus(status_);
    if (!key_ || !paired) throw KeyError(KeyError::Kind::notPaired);
    return {*key_, paired->storeName};
}

void Agent::succeeded(const Lent& lent) {
    if (key_ != lent.key) throw KeyError(KeyError::Kind::pairingChanged);
    if (previous_) {
        // The new key worked once: the pairing it replaced is not needed.
        previous_.reset();
        saveIgnoringFailure(PairingRecord{PairingRecord::Paired{lent.key, lent.storeName, std::nullopt}});
    }
    if (const auto* paired = pairedStatus(status_);
        paired && (paired->connection == Connection::connecting || paired->connection == Connection::unreachable))
        setConnection(lent.storeName, Connection::connected);
}

void Agent::failed(const Lent& lent, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ServerError& error) {
        if (key_ != lent.key) throw KeyError(KeyError::Kind::pairingChanged);
        if (const auto* removed = std::get_if<ServerError::DeviceRemoved>(&error.reason)) {
            if (previous_) {
                fallBack(*previous_);
                throw KeyError(KeyError::Kind::pairingChanged);
            }
            forget(removed->message);
            throw;
        }
        if (const auto connection = connectionAfter(error)) setConnection(lent.storeName, *connection);
        throw;
    }
}

Task<> Agent::refresh() {
    std::optional<RelayoAPI::Heartbeat> answer;
    std::optional<ServerError> refusal;
    try {
        auto body = [this](DeviceKey key) { return perform(api_, api_.heartbeat(key)); };
        auto call = authorized(body);
        answer = co_await call;
    } catch (const ServerError& error) {
        refusal = error;
    } catch (...) {
        // The key errors and a cancellation say nothing about the connection.
    }
    if (refusal) {
        // A refusal that left the status as it was still means the
        // heartbeat did not get through.
        if (!connectionAfter(*refusal))
            if (const auto* paired = pairedStatus(status_))
                setConnection(paired->storeName, Connection::unreachable);
        co_return;
    }
    if (!answer) co_return;
    const auto* paired = pairedStatus(status_);
    if (!paired) co_return;
    if (answer->updateRequired)
        setConnection(paired->storeName, Connection::updateRequired);
    else if (paired->connection == Connection::updateRequired)
        setConnection(paired->storeName, Connection::connected);
    auto report = reportPrinters();
    co_await report;
}

Task<> Agent::reportPrinters() {
    if (!key_) co_return;
    const DeviceKey key = *key_;
    auto reading = offload(workers_, readQueues_);
    const auto queues = co_await reading;
    if (!queues) co_return;  // CUPS did not answer
    const std::vector<ReportedPrinter> printers = ReportedPrinter::report(*queues);
    if (lastReport_ && lastReport_->key == key && lastReport_->printers == printers) co_return;

    std::optional<ServerError::Other> refusal;
    try {
        auto body = [this, &printers](DeviceKey lent) { return perform(api_, api_.reportPrinters(printers, lent)); };
        auto call = authorized(body);
        co_await call;
        lastReport_ = PrinterReport{key, printers};
        co_return;
    } catch (const ServerError& error) {
        if (const auto* other = std::get_if<ServerError::Other>(&error.reason))
            if (other->status == 400 || other->status == 413) refusal = *other;
    } catch (...) {
        // Offered again at the next heartbeat.
    }
    if (!refusal) co_return;
    // The server will not take this list: it is not sent again until it
    // changes, or the key does.
    platform::writeToSystemLog("Pelmora Relayo: the server refused the printer list (" +
                               std::to_string(refusal->status) + " " + refusal->code.value_or("") + " " +
                               refusal->message.value_or("") + ")");
    lastReport_ = PrinterReport{key, printers};
}

Task<std::string> Agent::storeName(std::string forPairingCode) {
    auto lookUp = perform(api_, api_.lookUpPairingCode(trimmedCode(forPairingCode)));
    co_return co_await lookUp;
}

Task<> Agent::pair(std::string code, std::string computerName) {
    const std::string trimmed = trimmedCode(code);
    std::vector<Pairing> candidates;
    if (const auto* paired = pairedStatus(status_); key_ && paired) candidates.push_back({*key_, paired->storeName});
    if (previous_) candidates.push_back(*previous_);
    for (const Pairing& candidate : candidates) {
        try {
            auto attempt = pair(trimmed, computerName, candidate);
            co_await attempt;
            co_return;
        } catch (const ServerError& error) {
            // That pairing is gone at the server: offer the next.
            if (!std::holds_alternative<ServerError::DeviceRemoved>(error.reason)) throw;
        }
    }
    auto attempt = pair(trimmed, computerName, std::nullopt);
    co_await attempt;
}

Task<> Agent::pair(std::string code, std::string computerName, std::optional<Pairing> replacing) {
    std::optional<DeviceKey> replacedKey;
    if (replacing) replacedKey = replacing->key;
    auto redeem = perform(api_, api_.redeemPairingCode(code, computerName, replacedKey));
    const Pairing pairing = co_await redeem;
    // Saved first: a pairing the keyring did not take is not used.
    store_->save(PairingRecord{PairingRecord::Paired{pairing.key, pairing.storeName, replacing}});
    key_ = pairing.key;
    previous_ = replacing;
    setStatus(AgentStatus::paired(pairing.storeName, Connection::connected));
    startHeartbeat();
}

void Agent::dispatchAnswered() {
    if (const auto* paired = pairedStatus(status_); paired && paired->connection == Connection::ostrelInactive)
        setConnection(paired->storeName, Connection::connected);
}

}  // namespace relayo
