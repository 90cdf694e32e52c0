#pragma once

#include <exception>

namespace relayo {

// The agent's refusal to lend its device key for a call to the store
// service.
struct AgentKeyError : std::exception {
    enum class Kind {
        // No key, or the agent is not paired.
        notPaired,
        // The key changed while the call was under way, or the agent went
        // back to its previous pairing.
        pairingChanged,
    };

    Kind kind;

    explicit AgentKeyError(Kind kind) : kind(kind) {}

    const char* what() const noexcept override {
        return kind == Kind::notPaired ? "This computer is not paired with a store."
                                       : "The pairing changed while the call was under way.";
    }

    friend bool operator==(const AgentKeyError& left, const AgentKeyError& right) { return left.kind == right.kind; }
};

}  // namespace relayo
