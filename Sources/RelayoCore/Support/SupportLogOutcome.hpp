#pragma once

#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace relayo {

// How sending a support log ended, with the texts the host shows the person.
struct SupportLogOutcome {
    // The server has the whole log; the person quotes the reference.
    struct Sent {
        std::string reference;
        friend bool operator==(const Sent&, const Sent&) = default;
    };
    // The server has the report but not all of the log; sending the same
    // submission again can finish it when canFinish.
    struct PartlySent {
        std::string reference;
        std::string message;  // possibly empty
        bool canFinish = false;
        friend bool operator==(const PartlySent&, const PartlySent&) = default;
    };
    // Too many logs from this computer; try again after so many seconds if
    // the server said.
    struct RateLimited {
        std::optional<double> retryAfter;
        friend bool operator==(const RateLimited&, const RateLimited&) = default;
    };
    struct Failed {
        std::string message;
        bool canRetry = false;
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    std::variant<Sent, PartlySent, RateLimited, Failed> value;

    // The outcome that tells the person about a failure to send: a
    // ServerError, the agent's key error, a cancellation or anything else.
    static SupportLogOutcome of(const std::exception_ptr& error);

    std::string title() const;
    std::string detail() const;
    // Whether sending the same submission again makes sense.
    bool canRetry() const;

    friend bool operator==(const SupportLogOutcome&, const SupportLogOutcome&) = default;
};

}  // namespace relayo
