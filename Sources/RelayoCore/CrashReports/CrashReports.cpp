/*
 * Decides which uploads belong to the placeholder host, sends their envelopes with the agent's
 * device key and sorts each failure into one to retry or one to drop. A delivery asks the
 * process-wide hold first, then sends, and on a rate limit sets a new hold before it gives its
 * answer. That hold outlasts the delivery, so one rate limit also stops the uploads that follow
 * until the wait is over.
 */
#include "RelayoCore/CrashReports/CrashReports.hpp"
#include "RelayoCore/CrashReports/CrashReportTunnel.hpp"

#include "Platform/FileSystem.hpp"
#include "RelayoCore/API/RetryAfter.hpp"
#include "RelayoCore/API/ServerError.hpp"
#include "RelayoCore/Agent.hpp"
#include "RelayoCore/AgentKeyError.hpp"
#include "RelayoCore/Runtime/Perform.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace relayo {

namespace crash_reports {

namespace {

// The address's host, parsed as the transport parses addresses; nothing
// when it has none.
std::optional<std::string> hostOf(std::string_view address) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    char* part = nullptr;
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(address).c_str(), 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    std::string host(part);
    curl_free(part);
    return host;
}

}  // namespace

const std::string& sentryHost() {
    // Parsed once, on the first call; if that throws, the static stays unset and the next call
    // tries again.
    static const std::string host = [] {
        auto found = hostOf(dsn);
        if (!found) throw std::logic_error("The crash reports' placeholder address has no host.");
        return *found;
    }();
    return host;
}

std::string withoutAccountName(std::string_view text) {
    // What "^/(Users|home)/[^/]+" matches, by hand: std::regex does not
    // build here without warnings.
    for (const std::string_view homes : {"/Users/", "/home/"}) {
        if (!text.starts_with(homes)) continue;
        // With no slash after the name, the end of the text ends it: "/Users/NAME" gives 11 and
        // becomes "/Users/~", and "/Users/NAME/x" also gives 11 and becomes "/Users/~/x".
        const size_t nameEnd = std::min(text.find('/', homes.size()), text.size());
        // An empty name, as in "/Users//x", is no match, and the text stays as it is.
        if (nameEnd == homes.size()) break;
        return std::string(homes) + "~" + std::string(text.substr(nameEnd));
    }
    return std::string(text);
}

std::optional<std::string> readEnvelope(int descriptor) { return platform::readToEnd(descriptor); }

}  // namespace crash_reports

// Beside the placeholder host, so that both read addresses alike.
bool CrashReportTunnel::canHandle(std::string_view url) {
    const auto host = crash_reports::hostOf(url);
    return host && *host == crash_reports::sentryHost();
}

namespace {

bool isTemporary(const ServerError& error) {
    if (std::holds_alternative<ServerError::RateLimited>(error.reason) ||
        std::holds_alternative<ServerError::Unreachable>(error.reason)) {
        return true;
    }
    const auto* other = std::get_if<ServerError::Other>(&error.reason);
    if (!other) return false;
    // A server without the route, or one whose forwarding failed, may take
    // the envelope later.
    if (other->code) return *other->code == "crash_report_forward_failed" || *other->code == "route_not_found";
    // The status counts only when the server gave no code: a bare 503 is tried later, a 503 with
    // some other code is dropped.
    return other->status >= 500 || other->status == 404;
}

}  // namespace

CrashReportDelivery crashReportDelivery(const std::exception_ptr& error) {
    if (!error) return CrashReportDelivery::done;
    try {
        std::rethrow_exception(error);
    } catch (const AgentKeyError&) {
        return CrashReportDelivery::tryLater;
    } catch (const ServerError& serverError) {
        return isTemporary(serverError) ? CrashReportDelivery::tryLater : CrashReportDelivery::done;
    } catch (...) {
        return CrashReportDelivery::done;
    }
}

bool CrashReportHold::isHolding(platform::Date now) const {
    const std::lock_guard lock(mutex_);
    // The end itself is no longer held, and the starting value, the earliest date, holds nothing.
    return now < until_;
}

void CrashReportHold::holdAfter(platform::Date now, std::optional<double> retryAfter) {
    const platform::Date until = afterWaiting(now, retryAfter.value_or(60));
    const std::lock_guard lock(mutex_);
    // The latest wait replaces the one before it, even if it ends sooner.
    until_ = until;
}

CrashReportHold& CrashReportHold::process() {
    static CrashReportHold hold;
    return hold;
}

Task<CrashReportDelivery> crash_reports::deliver(std::string envelope, std::optional<std::string> contentEncoding,
                                                 Agent& agent, RelayoAPI api, platform::Date now) {
    CrashReportHold& hold = CrashReportHold::process();
    if (hold.isHolding(now)) co_return CrashReportDelivery::tryLater;
    std::exception_ptr failure;
    try {
        // The lambda refers to the envelope and the API in this coroutine's frame, which lasts
        // until the wait below is over.
        auto send = [&](DeviceKey key) { return perform(api, api.sendCrashReport(envelope, contentEncoding, key)); };
        auto sending = agent.authorized(send);
        co_await sending;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return CrashReportDelivery::done;
    try {
        std::rethrow_exception(failure);
    } catch (const ServerError& error) {
        // The wait counts from the time the delivery was given, not from the answer: 30 seconds
        // asked for at 12:00:00 hold until 12:00:30, however long the request took.
        if (const auto* limited = std::get_if<ServerError::RateLimited>(&error.reason))
            hold.holdAfter(now, limited->retryAfter);
    } catch (...) {
    }
    co_return crashReportDelivery(failure);
}

}  // namespace relayo
