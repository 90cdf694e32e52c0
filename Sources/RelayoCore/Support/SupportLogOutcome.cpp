/*
 * Turns the error that stopped a support log into an outcome, and words that outcome for the user.
 * SupportLogOutcome::of rethrows the stored exception to sort it by type, and passes a ServerError
 * on to ofServerError, which chooses by its reason. A failure's text and retry flag are fixed at
 * that point, so title, detail and canRetry just visit the finished value.
 */
#include "RelayoCore/Support/SupportLogOutcome.hpp"

#include "RelayoCore/API/ServerError.hpp"
#include "RelayoCore/AgentKeyError.hpp"

#include <utility>

namespace relayo {

namespace {

// Joins several lambdas into one visitor. The using line brings their call operators into one
// overload set; without it, a call would be ambiguous between the bases.
template <class... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};

SupportLogOutcome failed(std::string message, bool canRetry) {
    return {SupportLogOutcome::Failed{std::move(message), canRetry}};
}

SupportLogOutcome notActive() {
    return failed("Ostrel is not active for this store, so the log can’t be sent from this computer.", false);
}

SupportLogOutcome cannotReach() {
    return failed("Can’t reach Pelmora. Check this computer’s internet connection and try again.", true);
}

SupportLogOutcome tryAgain() { return failed("The log couldn’t be sent. Try again.", true); }

// The generic lambda at the end takes just the reasons that have no case of their own, since an
// exact type wins over a template in overload resolution.
SupportLogOutcome ofServerError(const ServerError& error) {
    return std::visit(Overloaded{
                          [](const ServerError::RateLimited& limited) {
                              return SupportLogOutcome{SupportLogOutcome::RateLimited{limited.retryAfter}};
                          },
                          [](const ServerError::RelayoNotAvailable&) { return notActive(); },
                          [](const ServerError::OstrelInactive&) { return notActive(); },
                          [](const ServerError::DeviceRemoved& removed) {
                              return failed(
                                  removed.message.empty() ? "This computer is no longer paired." : removed.message,
                                  false);
                          },
                          [](const ServerError::UpdateRequired&) {
                              return failed("Install the latest Pelmora Relayo, then send the log again.", false);
                          },
                          [](const ServerError::UnexpectedResponse&) { return cannotReach(); },
                          [](const ServerError::Unreachable&) { return cannotReach(); },
                          [](const ServerError::Other& other) {
                              // Tested before the general handling below, because these two codes
                              // rule out a retry even when the server sent a message.
                              if (other.code == "support_log_too_large" || other.code == "invalid_body") {
                                  return failed(other.message.value_or("The print log could not be sent."), false);
                              }
                              // An absent or empty message falls through to the general text, so
                              // the user is not shown a blank detail.
                              if (other.message && !other.message->empty()) return failed(*other.message, true);
                              return tryAgain();
                          },
                          [](const auto&) { return tryAgain(); },
                      },
                      error.reason);
}

}  // namespace

SupportLogOutcome SupportLogOutcome::of(const std::exception_ptr& error) {
    // rethrow_exception needs a non-null pointer, so a null one is answered here.
    if (!error) return tryAgain();
    try {
        std::rethrow_exception(error);
    } catch (const ServerError& serverError) {
        return ofServerError(serverError);
    } catch (const AgentKeyError&) {
        return failed("Pair this computer with Tallyport first, so support knows which store it is.", false);
    } catch (...) {
        // Last, so that an error of any other type still gets an outcome, one that allows a retry.
        return tryAgain();
    }
}

// There is no generic case here, so a new alternative in the variant needs a title before this
// compiles. The cases all return a const char*, as visit wants a single return type.
std::string SupportLogOutcome::title() const {
    return std::visit(Overloaded{
                          [](const Sent&) { return "Your log was sent to Pelmora support"; },
                          [](const PartlySent&) { return "Support got your report, but not the log yet"; },
                          [](const RateLimited&) { return "Too many logs sent from this computer"; },
                          [](const Failed&) { return "The log wasn’t sent"; },
                      },
                      value);
}

std::string SupportLogOutcome::detail() const {
    return std::visit(
        Overloaded{
            [](const Sent& sent) { return "Reference: " + sent.reference + ". Quote it when you contact support."; },
            [](const PartlySent& partly) {
                const std::string reference = "Reference: " + partly.reference + ".";
                // With the message "Saved." and the reference "A1" this gives "Saved. Reference:
                // A1."; with no message, just "Reference: A1."
                return partly.message.empty() ? reference : partly.message + " " + reference;
            },
            [](const RateLimited& limited) { return "Please try again " + later(limited.retryAfter) + "."; },
            [](const Failed& failed) { return failed.message; },
        },
        value);
}

// A rate-limited outcome offers no retry, though its detail says when to try again; a partly sent
// one offers it only while canFinish is set.
bool SupportLogOutcome::canRetry() const {
    return std::visit(Overloaded{
                          [](const Sent&) { return false; },
                          [](const PartlySent& partly) { return partly.canFinish; },
                          [](const RateLimited&) { return false; },
                          [](const Failed& failed) { return failed.canRetry; },
                      },
                      value);
}

}  // namespace relayo
