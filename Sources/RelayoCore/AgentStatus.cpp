/*
 * Turns an agent status into the words, symbol name and pairing command shown for it. One function
 * picks a complete set of texts from the variant's case and, for a paired computer, from the state
 * of its connection; the four accessors at the end each build that set afresh and return one part.
 * Nothing is kept between calls, so the parts agree as long as the status is not changed in
 * between.
 */
#include "RelayoCore/AgentStatus.hpp"

namespace relayo {

namespace {

// Everything shown for one status but its store name and removal message.
struct Texts {
    std::string title;
    std::optional<std::string> detail;
    std::string symbolName;
    std::string pairingAction;
};

const std::string pairWithAnotherStore = "Pair with Another Store…";

Texts textsOf(const AgentStatus& status) {
    if (std::holds_alternative<AgentStatus::Unpaired>(status.state)) {
        return {"Not paired with Tallyport", "Get a pairing code in Tallyport, then choose Pair with Tallyport.",
                "link.badge.plus", "Pair with Tallyport…"};
    }
    if (const auto* removed = std::get_if<AgentStatus::Removed>(&status.state)) {
        // The server's own words take the second line; an empty message falls back to a fixed
        // sentence, so a removed computer still gets a detail.
        return {"This computer was removed from Tallyport",
                removed->message.empty() ? "Pair it again with a new code from Tallyport." : removed->message,
                "xmark.circle", "Pair Again…"};
    }
    // With the other two cases returned above, only Paired is left, so std::get does not throw
    // here.
    const auto& paired = std::get<AgentStatus::Paired>(status.state);
    switch (paired.connection) {
        case AgentStatus::Connection::connecting:
            return {"Connecting to " + paired.storeName + "…", std::nullopt, "printer", pairWithAnotherStore};
        case AgentStatus::Connection::connected:
            return {"Connected to " + paired.storeName, std::nullopt, "printer.fill", pairWithAnotherStore};
        case AgentStatus::Connection::unreachable:
            return {"Can’t reach Pelmora", "Check this computer’s internet connection. Printing resumes when it’s back.",
                    "wifi.exclamationmark", pairWithAnotherStore};
        case AgentStatus::Connection::ostrelInactive:
            return {"Ostrel is not active for " + paired.storeName,
                    "Turn Ostrel back on in Tallyport to print on this computer.", "exclamationmark.triangle",
                    pairWithAnotherStore};
        case AgentStatus::Connection::updateRequired:
            return {"Update required", "Install the latest Pelmora Relayo to receive print jobs again.",
                    "arrow.down.circle", pairWithAnotherStore};
    }
    // Reached only when the connection holds a value outside its enumerators; a new enumerator
    // needs its own case above, or its status shows empty texts.
    return {};
}

}  // namespace

std::string AgentStatus::title() const { return textsOf(*this).title; }
std::optional<std::string> AgentStatus::detail() const { return textsOf(*this).detail; }
std::string AgentStatus::symbolName() const { return textsOf(*this).symbolName; }
std::string AgentStatus::pairingAction() const { return textsOf(*this).pairingAction; }

}  // namespace relayo
