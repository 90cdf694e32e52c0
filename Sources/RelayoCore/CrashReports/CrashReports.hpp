#pragma once

#include "Platform/Clock.hpp"
#include "RelayoCore/Runtime/Task.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace relayo {

class Agent;
class RelayoAPI;

// The host's crash-report client never talks to a crash-report service
// itself: it is configured with a placeholder address whose host cannot
// exist, and its uploads to that host go to the store service, unchanged,
// with this computer's device key.
namespace crash_reports {

// The placeholder address (DSN) a crash-report client is configured with:
// https, the key part "kestra" as the user name, a host under the reserved
// ".invalid" domain, which no name server resolves, and the path "/1".
inline constexpr std::string_view dsn = "https://kestra@relayo-crash-reports.invalid/1";

// The host part of the DSN: the uploads taken are those to exactly this
// host.
const std::string& sentryHost();

// The text with the account name taken out of a path that starts in a
// home folder: "/Users/NAME" or "/home/NAME" at the very start becomes
// "/Users/~" or "/home/~". A host scrubs paths in its reports with it.
std::string withoutAccountName(std::string_view text);

// The envelope of an upload whose body comes as a stream: every byte up to
// the stream's end. A read that fails gives nothing, and the envelope is
// then answered "try later" without being sent: a body cut short must never
// be forwarded as if it were whole.
std::optional<std::string> readEnvelope(int descriptor);

}  // namespace crash_reports

// What the crash-report client is told after an upload.
enum class CrashReportDelivery {
    done,      // the envelope is dealt with: sent, or dropped for good
    tryLater,  // the client keeps the envelope and tries again later
};

// The answer for an upload that failed with this error: later for the
// agent's key errors, rate limits, a server that lacks the route or failed
// on its side, and one that could not be reached; every other failure drops
// the envelope.
CrashReportDelivery crashReportDelivery(const std::exception_ptr& error);

// The time before which no envelope is sent, set when the server asked this
// computer to wait. Safe to use from any thread.
class CrashReportHold {
public:
    // Whether envelopes are held at this moment.
    bool isHolding(platform::Date now) const;

    // Holds envelopes for the seconds the server asked for, a minute when
    // it did not say; a wait too long for a date holds until the last date.
    void holdAfter(platform::Date now, std::optional<double> retryAfter);

    // The hold of the whole process, which every upload heeds.
    static CrashReportHold& process();

private:
    mutable std::mutex mutex_;
    platform::Date until_ = platform::Date::min();
};

namespace crash_reports {

// Sends an envelope through the agent's device key and tells what became of
// it: "try later" without a request while the server's hold lasts, and a
// new hold when the server says it is too busy. On the agent's context; the
// agent lives until the task ends.
Task<CrashReportDelivery> deliver(std::string envelope, std::optional<std::string> contentEncoding, Agent& agent,
                                  RelayoAPI api, platform::Date now);

}  // namespace crash_reports

}  // namespace relayo
