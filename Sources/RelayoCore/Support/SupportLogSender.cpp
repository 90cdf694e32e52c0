#include "RelayoCore/Support/SupportLogSender.hpp"

#include "RelayoCore/Printers/ReportedPrinter.hpp"
#include "RelayoCore/Runtime/Perform.hpp"
#include "RelayoCore/Runtime/Workers.hpp"

#include <exception>
#include <utility>
#include <variant>

namespace relayo {

namespace {

// The store a status is paired with; none when it is not paired.
std::optional<std::string> pairedStoreName(const AgentStatus& status) {
    if (const auto* paired = std::get_if<AgentStatus::Paired>(&status.state)) return paired->storeName;
    return std::nullopt;
}

// Whether sending the same submission again after this outcome makes
// sense: to finish it, after the wait, or after a failure worth retrying.
bool keepsTheSubmission(const SupportLogOutcome& outcome) {
    if (const auto* partly = std::get_if<SupportLogOutcome::PartlySent>(&outcome.value)) return partly->canFinish;
    if (const auto* failed = std::get_if<SupportLogOutcome::Failed>(&outcome.value)) return failed->canRetry;
    return std::holds_alternative<SupportLogOutcome::RateLimited>(outcome.value);
}

// What is read off the main thread for a snapshot: both may block, on the
// print system and on files.
struct Surroundings {
    std::vector<CUPSQueue> queues;
    std::string systemVersion;
};

Task<SupportLogSubmission> gather(std::shared_ptr<Agent> agent, std::optional<std::string> note,
                                  std::string appVersion, std::vector<PrintLogEntry> log,
                                  Agent::QueueReader queues) {
    auto reading = offload(agent->workers(), [queues = std::move(queues)] {
        return Surroundings{queues().value_or(std::vector<CUPSQueue>{}), operatingSystemVersion()};
    });
    const Surroundings surroundings = co_await reading;
    co_return SupportLogSubmission(randomUUID(), appVersion, surroundings.systemVersion, note,
                                   ReportedPrinter::report(surroundings.queues), log);
}

}  // namespace

SupportLogSender::SupportLogSender(std::shared_ptr<Agent> agent, RelayoAPI api)
    : agent_(std::move(agent)), api_(std::move(api)) {
    state_->storeName = pairedStoreName(agent_->status());
    agent_->observeStatus([weak = std::weak_ptr<State>(state_)](const AgentStatus& status) {
        const auto state = weak.lock();
        if (!state) return;
        auto storeName = pairedStoreName(status);
        if (storeName == state->storeName) return;  // only the connection changed
        state->pending.reset();
        state->storeName = std::move(storeName);
    });
}

std::string SupportLogSender::menuTitle() const {
    if (isSending()) return "Sending Log to Support…";
    if (pending()) return "Finish Sending Log to Support…";
    return "Send Log to Support…";
}

Task<SupportLogSubmission> SupportLogSender::snapshot(std::optional<std::string> note, std::string appVersion,
                                                      std::vector<PrintLogEntry> log,
                                                      Agent::QueueReader queues) const {
    return gather(agent_, std::move(note), std::move(appVersion), std::move(log), std::move(queues));
}

Task<SupportLogOutcome> SupportLogSender::send(SupportLogSubmission submission) {
    return send(agent_, api_, state_, std::move(submission));
}

// Takes its own share of everything it uses, so that it can run on after
// the sender is gone.
Task<SupportLogOutcome> SupportLogSender::send(std::shared_ptr<Agent> agent, RelayoAPI api,
                                               std::shared_ptr<State> state, SupportLogSubmission submission) {
    // Counted, not flagged: with two sends under way, the first to end must
    // not say that nothing is being sent. Counted down also when the send
    // is let go before it ends.
    struct InFlight {
        explicit InFlight(State& counted) : state(counted) { ++state.sendsInFlight; }
        ~InFlight() { --state.sendsInFlight; }
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;
        State& state;
    };
    const InFlight inFlight(*state);

    std::optional<SupportLogOutcome> outcome;
    try {
        auto body = [&api, &submission](DeviceKey key) { return perform(api, api.sendSupportLog(submission, key)); };
        auto call = agent->authorized(body);
        outcome = co_await call;
    } catch (...) {
        outcome = SupportLogOutcome::of(std::current_exception());
    }
    if (keepsTheSubmission(*outcome)) {
        state->pending = std::move(submission);
    } else {
        state->pending.reset();
    }
    co_return std::move(*outcome);
}

}  // namespace relayo
