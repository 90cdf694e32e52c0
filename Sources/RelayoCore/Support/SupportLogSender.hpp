#pragma once

#include "RelayoCore/API/RelayoAPI.hpp"
#include "RelayoCore/Agent.hpp"
#include "RelayoCore/Runtime/Task.hpp"
#include "RelayoCore/Support/PrintLog.hpp"
#include "RelayoCore/Support/SupportLogOutcome.hpp"
#include "RelayoCore/Support/SupportLogSubmission.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace relayo {

// What the host keeps to send support logs from its menu: it gathers a
// submission, sends it through the agent's authorised calls, keeps it when
// sending the same one again makes sense, and gives the menu item's title.
//
// Lives on the agent's main context, where every call is made. The sender
// can go while a send is still in flight: that send ends as usual and
// changes nothing the host can see any more.
class SupportLogSender {
public:
    // Watches the agent's status from now on: once the paired store
    // changes (another store, or paired to not paired and back), the
    // pending submission is dropped, for it was gathered for another store.
    SupportLogSender(std::shared_ptr<Agent> agent, RelayoAPI api);
    SupportLogSender(const SupportLogSender&) = delete;
    SupportLogSender& operator=(const SupportLogSender&) = delete;

    // The submission to send again, if any.
    const std::optional<SupportLogSubmission>& pending() const { return state_->pending; }
    // Whether a send is under way; sends may overlap, and this stays true
    // until the last of them has ended.
    bool isSending() const { return state_->sendsInFlight > 0; }
    // The title of the host's menu item.
    std::string menuTitle() const;

    // A new submission of the note, the app's version, the print log
    // (newest first) and the printers that `queues` reads on a worker
    // thread (none when it gives nothing). Changes nothing in the sender.
    Task<SupportLogSubmission> snapshot(std::optional<std::string> note, std::string appVersion,
                                        std::vector<PrintLogEntry> log, Agent::QueueReader queues) const;

    // Sends the submission, keeping it as pending when the outcome lets it
    // be sent again and dropping any pending one otherwise. Never throws: a
    // failure, the agent's key errors and a cancellation become the
    // outcome that tells the person about them.
    Task<SupportLogOutcome> send(SupportLogSubmission submission);

private:
    // Shared with the status observer, which holds it weakly, and with the
    // sends in flight.
    struct State {
        std::optional<SupportLogSubmission> pending;
        unsigned sendsInFlight = 0;
        // The paired store's name when the agent's status was last seen.
        std::optional<std::string> storeName;
    };

    static Task<SupportLogOutcome> send(std::shared_ptr<Agent> agent, RelayoAPI api, std::shared_ptr<State> state,
                                        SupportLogSubmission submission);

    std::shared_ptr<Agent> agent_;
    RelayoAPI api_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace relayo
