#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "RelayoCore/API/Transport.hpp"

namespace relayo {

// Why the store service refused a request, in the terms the agent decides
// on; thrown by the requests to the service.
struct ServerError {
    // The service's reasons, from its closed list, in the list's order.
    enum class Code {
        pairingCodeInvalid,
        pairingCodeUsed,
        pairingCodeExpired,
        pairingRateLimited,
        relayoNotAvailable,
        ostrelInactive,
        updateRequired,
        invalidKey,
        deviceRemoved,
        pollReplaced,
        jobNotFound,
        jobNotPrintable,
        jobClaimedByOtherProcess,
        jobNotClaimed,
        jobResultClosed,
        jobUnavailable,
        printerConditionUnavailable,
        pdfUnavailable,
        invalidBody,
        payloadTooLarge,
        supportLogTooLarge,
        supportLogRateLimited,
        sendFailed,
        filesNotAttached,
        replyAddressMismatch,
        crashReportTooLarge,
        invalidEnvelope,
        crashReportsNotConfigured,
        crashReportRateLimited,
        crashReportUpstreamRateLimited,
        crashReportForwardFailed,
        routeNotFound,
    };
    static constexpr std::size_t codeCount = 32;

    // The service asks this computer to wait, for so many seconds if it said.
    struct RateLimited {
        std::optional<double> retryAfter;
        friend bool operator==(const RateLimited&, const RateLimited&) = default;
    };
    // This store cannot use Relayo; the message is empty when none came.
    struct RelayoNotAvailable {
        std::string message;
        friend bool operator==(const RelayoNotAvailable&, const RelayoNotAvailable&) = default;
    };
    // The store removed this computer, or its key is not valid; the message
    // is empty when none came.
    struct DeviceRemoved {
        std::string message;
        friend bool operator==(const DeviceRemoved&, const DeviceRemoved&) = default;
    };
    // The job cannot be had or changed any more, for the reason given.
    struct JobUnavailable {
        Code code;
        friend bool operator==(const JobUnavailable&, const JobUnavailable&) = default;
    };
    // Any other refusal, with the code text as it came.
    struct Other {
        int status = 0;
        std::optional<std::string> code;
        std::optional<std::string> message;
        friend bool operator==(const Other&, const Other&) = default;
    };
    struct PairingCodeInvalid {
        friend bool operator==(PairingCodeInvalid, PairingCodeInvalid) = default;
    };
    struct PairingCodeUsed {
        friend bool operator==(PairingCodeUsed, PairingCodeUsed) = default;
    };
    struct PairingCodeExpired {
        friend bool operator==(PairingCodeExpired, PairingCodeExpired) = default;
    };
    // The store's Ostrel feature is switched off.
    struct OstrelInactive {
        friend bool operator==(OstrelInactive, OstrelInactive) = default;
    };
    // This agent's version is too old for the service.
    struct UpdateRequired {
        friend bool operator==(UpdateRequired, UpdateRequired) = default;
    };
    // Another poll for jobs replaced this one.
    struct PollReplaced {
        friend bool operator==(PollReplaced, PollReplaced) = default;
    };
    // A successful answer that is not in the expected shape.
    struct UnexpectedResponse {
        friend bool operator==(UnexpectedResponse, UnexpectedResponse) = default;
    };
    // The request did not reach the service, or no HTTP answer came.
    struct Unreachable {
        friend bool operator==(Unreachable, Unreachable) = default;
    };

    using Reason = std::variant<RateLimited, RelayoNotAvailable, DeviceRemoved, JobUnavailable, Other,
                                PairingCodeInvalid, PairingCodeUsed, PairingCodeExpired, OstrelInactive,
                                UpdateRequired, PollReplaced, UnexpectedResponse, Unreachable>;
    Reason reason;

    friend bool operator==(const ServerError&, const ServerError&) = default;
};

// Every code, in the list's order.
const std::array<ServerError::Code, ServerError::codeCount>& allServerErrorCodes();

// The code's text on the wire ("pairing_code_invalid", …).
std::string_view rawValue(ServerError::Code code);

// The code of exactly that wire text, letter case included; nothing for any
// other text.
std::optional<ServerError::Code> serverErrorCode(std::string_view rawValue);

// What a refusal means, from its status, its body's bytes and its
// "retry-after" header's text. A code in the body counts whatever the
// status; without one, the status alone decides. Never fails.
ServerError serverError(int status, std::string_view body, std::optional<std::string_view> retryAfter);

// The same for an answer as the transport gave it.
ServerError serverError(const HTTPResponse& answer);

// The waiting phrase inside messages: "later", "in a minute" or
// "in 5 minutes".
std::string later(std::optional<double> seconds);

// The sentence for the person when pairing failed for this reason.
std::string pairingFailureMessage(const ServerError& error);

// The same for any failure of pairing: a ServerError as above; anything
// else gets the general sentence.
std::string pairingFailureMessage(const std::exception_ptr& failure);

// The sentence when the pairing could not be saved in the keyring, for the
// pairing store's failure.
inline constexpr std::string_view pairingNotSavedMessage =
    "This computer couldn’t save its pairing in the keyring. Get a new code in Tallyport and try again.";

// The sentence when pairing failed for a reason the person cannot act on.
inline constexpr std::string_view pairingDidNotWorkMessage = "Pairing didn’t work. Try again.";

}  // namespace relayo
