#pragma once

#include <optional>
#include <string>
#include <variant>

namespace relayo {

// How the agent stands, as a host shows it to the person: whether this
// computer is paired, with which store, and whether jobs can reach it.
// Two statuses are equal when they are the same case with equal payloads.
struct AgentStatus {
    enum class Connection { connecting, connected, unreachable, ostrelInactive, updateRequired };

    struct Unpaired {
        friend bool operator==(const Unpaired&, const Unpaired&) = default;
    };
    struct Removed {
        std::string message;  // the server's words when it removed this computer; may be empty

        friend bool operator==(const Removed&, const Removed&) = default;
    };
    struct Paired {
        std::string storeName;
        Connection connection = Connection::connecting;

        friend bool operator==(const Paired&, const Paired&) = default;
    };

    std::variant<Unpaired, Removed, Paired> state;

    static AgentStatus unpaired() { return {Unpaired{}}; }
    static AgentStatus removed(std::string message) { return {Removed{std::move(message)}}; }
    static AgentStatus paired(std::string storeName, Connection connection) {
        return {Paired{std::move(storeName), connection}};
    }

    bool isPaired() const { return std::holds_alternative<Paired>(state); }
    // The headline.
    std::string title() const;
    // A second line, when there is one.
    std::optional<std::string> detail() const;
    // A symbol's name from Apple's SF Symbols set, kept as the status's own
    // name for its picture: a host maps it to an icon of its platform.
    std::string symbolName() const;
    // The title of the pairing command shown beside the status.
    std::string pairingAction() const;

    friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

}  // namespace relayo
