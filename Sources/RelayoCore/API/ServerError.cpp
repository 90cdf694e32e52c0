/*
 * Turns a refusal of the store service into a ServerError with a typed reason, and a failed
 * pairing into a sentence for the user. serverError() reads the body into a Refusal, looks its
 * code up in the table and lets reasonOfCode choose the reason; only a body without a code leaves
 * the choice to the status. The table serves both directions, code to text and text to code. The
 * sentences for pairing are then chosen from the reason alone.
 */
#include "RelayoCore/API/ServerError.hpp"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "RelayoCore/API/RetryAfter.hpp"
#include "RelayoCore/PairingStore.hpp"

namespace relayo {

namespace {

using Code = ServerError::Code;

struct CodeEntry {
    Code code;
    std::string_view rawValue;
};

// Code and wire text are paired here once for all lookups. Surplus entries do not compile, but a
// list that is too short does, with the remaining places filled by default values; codeCount and
// this list therefore have to change together.
constexpr std::array<CodeEntry, ServerError::codeCount> codeEntries{{
    {Code::pairingCodeInvalid, "pairing_code_invalid"},
    {Code::pairingCodeUsed, "pairing_code_used"},
    {Code::pairingCodeExpired, "pairing_code_expired"},
    {Code::pairingRateLimited, "pairing_rate_limited"},
    {Code::relayoNotAvailable, "relayo_not_available"},
    {Code::ostrelInactive, "ostrel_inactive"},
    {Code::updateRequired, "update_required"},
    {Code::invalidKey, "invalid_key"},
    {Code::deviceRemoved, "device_removed"},
    {Code::pollReplaced, "poll_replaced"},
    {Code::jobNotFound, "job_not_found"},
    {Code::jobNotPrintable, "job_not_printable"},
    {Code::jobClaimedByOtherProcess, "job_claimed_by_other_process"},
    {Code::jobNotClaimed, "job_not_claimed"},
    {Code::jobResultClosed, "job_result_closed"},
    {Code::jobUnavailable, "job_unavailable"},
    {Code::printerConditionUnavailable, "printer_condition_unavailable"},
    {Code::pdfUnavailable, "pdf_unavailable"},
    {Code::invalidBody, "invalid_body"},
    {Code::payloadTooLarge, "payload_too_large"},
    {Code::supportLogTooLarge, "support_log_too_large"},
    {Code::supportLogRateLimited, "support_log_rate_limited"},
    {Code::sendFailed, "send_failed"},
    {Code::filesNotAttached, "files_not_attached"},
    {Code::replyAddressMismatch, "reply_address_mismatch"},
    {Code::crashReportTooLarge, "crash_report_too_large"},
    {Code::invalidEnvelope, "invalid_envelope"},
    {Code::crashReportsNotConfigured, "crash_reports_not_configured"},
    {Code::crashReportRateLimited, "crash_report_rate_limited"},
    {Code::crashReportUpstreamRateLimited, "crash_report_upstream_rate_limited"},
    {Code::crashReportForwardFailed, "crash_report_forward_failed"},
    {Code::routeNotFound, "route_not_found"},
}};

// What the service's error body says: its code and message count only when
// it says "ok": false.
struct Refusal {
    std::optional<std::string> code;
    std::optional<std::string> message;
};

// Reads a text member that may be missing or null; any other type spoils
// the whole body.
bool readOptionalText(const nlohmann::json& object, const char* key, std::optional<std::string>& text) {
    // Missing and null both count as fine and leave the text unset; false is returned only for a
    // member of another type.
    const auto member = object.find(key);
    if (member == object.end() || member->is_null()) {
        return true;
    }
    if (!member->is_string()) {
        return false;
    }
    text = member->get<std::string>();
    return true;
}

Refusal readRefusal(std::string_view body) {
    // With exceptions off, a body that is not JSON, such as an HTML error page, gives a discarded
    // value. That is no object, so the result is an empty Refusal and the status decides.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object()) {
        return {};
    }
    std::optional<bool> ok;
    if (const auto member = json.find("ok"); member != json.end() && !member->is_null()) {
        if (!member->is_boolean()) {
            return {};
        }
        ok = member->get<bool>();
    }
    Refusal refusal;
    // An unset `ok` also differs from false, so a body without it says nothing. {"ok": false,
    // "error": "invalid_key"} yields the code, {"error": "invalid_key"} yields nothing, and {"ok":
    // false, "error": 5, "message": "No"} loses its message too, because the code has the wrong
    // type.
    if (!readOptionalText(json, "error", refusal.code) || !readOptionalText(json, "message", refusal.message) ||
        ok != false) {
        return {};
    }
    return refusal;
}

// Several codes share one reason where callers need no distinction. The switch has no default, so
// a compiler that checks enum switches can point out a new code that is not placed here.
ServerError::Reason reasonOfCode(Code code, int status, const Refusal& refusal, std::optional<double> retryAfter) {
    const std::string message = refusal.message.value_or("");
    switch (code) {
        case Code::pairingCodeInvalid: return ServerError::PairingCodeInvalid{};
        case Code::pairingCodeUsed: return ServerError::PairingCodeUsed{};
        case Code::pairingCodeExpired: return ServerError::PairingCodeExpired{};
        case Code::pairingRateLimited:
        case Code::supportLogRateLimited:
        case Code::crashReportRateLimited:
        // The wait stays empty when the answer had no readable retry-after header; later() has
        // wording for that.
        case Code::crashReportUpstreamRateLimited: return ServerError::RateLimited{retryAfter};
        case Code::relayoNotAvailable: return ServerError::RelayoNotAvailable{message};
        case Code::ostrelInactive: return ServerError::OstrelInactive{};
        case Code::updateRequired: return ServerError::UpdateRequired{};
        case Code::invalidKey:
        case Code::deviceRemoved: return ServerError::DeviceRemoved{message};
        case Code::pollReplaced: return ServerError::PollReplaced{};
        case Code::jobNotFound:
        case Code::jobNotPrintable:
        case Code::jobClaimedByOtherProcess:
        case Code::jobNotClaimed:
        case Code::jobResultClosed:
        // Six codes meet in this reason, so the code itself is kept to tell them apart.
        case Code::jobUnavailable: return ServerError::JobUnavailable{code};
        case Code::printerConditionUnavailable:
        case Code::pdfUnavailable:
        case Code::invalidBody:
        case Code::payloadTooLarge:
        case Code::supportLogTooLarge:
        case Code::sendFailed:
        case Code::filesNotAttached:
        case Code::replyAddressMismatch:
        case Code::crashReportTooLarge:
        case Code::invalidEnvelope:
        case Code::crashReportsNotConfigured:
        case Code::crashReportForwardFailed:
        case Code::routeNotFound: break;
    }
    // Known codes without a reason of their own keep their status, code text and message, in the
    // same form as codes the table does not know.
    return ServerError::Other{status, refusal.code, refusal.message};
}

}  // namespace

const std::array<ServerError::Code, ServerError::codeCount>& allServerErrorCodes() {
    // Built on the first call, in the table's order, and shared afterwards; initialization of a
    // local static is thread-safe.
    static const auto codes = [] {
        std::array<Code, ServerError::codeCount> list{};
        for (std::size_t index = 0; index < codeEntries.size(); ++index) {
            list[index] = codeEntries[index].code;
        }
        return list;
    }();
    return codes;
}

std::string_view rawValue(ServerError::Code code) {
    for (const auto& entry : codeEntries) {
        if (entry.code == code) {
            return entry.rawValue;
        }
    }
    // Reached only for a value that is not in the table.
    return {};
}

std::optional<ServerError::Code> serverErrorCode(std::string_view rawValue) {
    for (const auto& entry : codeEntries) {
        // The match is exact, letter case included.
        if (entry.rawValue == rawValue) {
            return entry.code;
        }
    }
    return std::nullopt;
}

// A code in the body outranks the status. A 429 with "update_required" becomes UpdateRequired, and
// a 429 with a code the table does not know becomes Other, not RateLimited. Without a code, 426
// and 429 have reasons of their own, and a message that came alone is kept in Other.
ServerError serverError(int status, std::string_view body, std::optional<std::string_view> retryAfter) {
    const Refusal refusal = readRefusal(body);
    const std::optional<double> seconds = retryAfter ? retryAfterSeconds(*retryAfter) : std::nullopt;
    if (refusal.code) {
        if (const auto code = serverErrorCode(*refusal.code)) {
            return {reasonOfCode(*code, status, refusal, seconds)};
        }
        return {ServerError::Other{status, refusal.code, refusal.message}};
    }
    switch (status) {
        case 426: return {ServerError::UpdateRequired{}};
        case 429: return {ServerError::RateLimited{seconds}};
        default: return {ServerError::Other{status, std::nullopt, refusal.message}};
    }
}

ServerError serverError(const HTTPResponse& answer) {
    const auto retryAfter = answer.header("retry-after");
    // The view points into the local `retryAfter`, which outlives the call; the resulting error
    // holds its own strings, so nothing refers to the answer afterwards.
    return serverError(answer.status, answer.body,
                       retryAfter ? std::optional<std::string_view>{*retryAfter} : std::nullopt);
}

std::string later(std::optional<double> seconds) {
    // Covers a missing wait as well as zero, negative and NaN, the last because the comparison is
    // negated.
    if (!seconds || !(*seconds > 0)) {
        return "later";
    }
    // Rounding up keeps the text from naming too short a wait: 60 seconds give "in a minute", 61
    // give "in 2 minutes". Counts below 2 have returned by the last line, so its plural always
    // fits.
    const double minutes = std::ceil(*seconds / 60);
    if (minutes < 2) {
        return "in a minute";
    }
    // A count of minutes that no 64-bit number holds (an astronomical or
    // infinite wait) is decided here, before any conversion could overflow.
    if (!(minutes < 0x1p63)) {
        return "later";
    }
    return "in " + std::to_string(static_cast<std::int64_t>(minutes)) + " minutes";
}

std::string pairingFailureMessage(const ServerError& error) {
    // Has one overload for each reason and no catch-all, so a reason added to the variant does not
    // compile until it gets a sentence here.
    struct Sentence {
        std::string operator()(const ServerError::RateLimited& limited) const {
            return "Too many pairing attempts. Try again " + later(limited.retryAfter) + ".";
        }
        std::string operator()(const ServerError::RelayoNotAvailable& refusal) const {
            // The server's own message is preferred; the fixed sentence stands in when it is
            // empty, which is also how reasonOfCode passes on a missing one.
            return refusal.message.empty() ? "This store uses Tallyport Ostrel on every computer." : refusal.message;
        }
        std::string operator()(const ServerError::Other& other) const {
            // The message may be absent or present but empty, and both cases fall back to the
            // general sentence.
            return other.message && !other.message->empty() ? *other.message : didNotWork();
        }
        std::string operator()(ServerError::PairingCodeInvalid) const {
            return "This pairing code isn’t correct. Check it, or get a new code in Tallyport.";
        }
        std::string operator()(ServerError::PairingCodeUsed) const {
            return "This pairing code was already used. Get a new code in Tallyport.";
        }
        std::string operator()(ServerError::PairingCodeExpired) const {
            return "This pairing code has expired. Get a new code in Tallyport.";
        }
        std::string operator()(ServerError::OstrelInactive) const {
            return "Ostrel is not active for this store, so this computer can’t be paired.";
        }
        std::string operator()(ServerError::UpdateRequired) const {
            return "Install the latest Pelmora Relayo, then pair again.";
        }
        std::string operator()(ServerError::UnexpectedResponse) const { return cannotReach(); }
        std::string operator()(ServerError::Unreachable) const { return cannotReach(); }
        // The reasons from here on get the general sentence, even where they carry a message or
        // code.
        std::string operator()(const ServerError::DeviceRemoved&) const { return didNotWork(); }
        std::string operator()(ServerError::JobUnavailable) const { return didNotWork(); }
        std::string operator()(ServerError::PollReplaced) const { return didNotWork(); }

        static std::string didNotWork() { return std::string{pairingDidNotWorkMessage}; }
        static std::string cannotReach() {
            return "Can’t reach Pelmora. Check this computer’s internet connection and try again.";
        }
    };
    return std::visit(Sentence{}, error.reason);
}

// Rethrows the stored exception to find its type, so the pointer must not be null. A ServerError
// gets the sentence for its reason and a KeychainError the one about not being saved; anything
// else, Cancelled included, gets the general sentence.
std::string pairingFailureMessage(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ServerError& error) {
        return pairingFailureMessage(error);
    } catch (const KeychainError&) {
        return std::string{pairingNotSavedMessage};
    } catch (...) {
        return std::string{pairingDidNotWorkMessage};
    }
}

}  // namespace relayo
