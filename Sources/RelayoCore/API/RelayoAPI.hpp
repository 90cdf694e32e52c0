#pragma once

#include "RelayoCore/API/JobsAPI.hpp"
#include "RelayoCore/API/Transport.hpp"
#include "RelayoCore/PairingStore.hpp"
#include "RelayoCore/Printers/ReportedPrinter.hpp"
#include "RelayoCore/Printing/PrinterProblem.hpp"
#include "RelayoCore/Runtime/Cancelled.hpp"
#include "RelayoCore/Support/SupportLogOutcome.hpp"
#include "RelayoCore/Support/SupportLogSubmission.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relayo {

// The agent's only door to the store service: each route of the agent API
// is one request under "api/relayo/" of the base address, and its answer a
// typed value. A plain value, safe to copy and to use from any thread; it
// keeps nothing between calls and never retries.
//
// A route is built first (its request and how its answer reads), then
// performed: `perform` waits for it here, and a host's main loop awaits
// the same route through the transport's callback. A refusal of the
// service throws a ServerError; a request given up throws Cancelled.
class RelayoAPI {
public:
    struct Heartbeat {
        bool updateRequired = false;

        friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
    };

    enum class Claim { claimed, alreadyClaimed };

    // One route's request, and how its answer reads: for most routes only
    // a successful answer counts (any other status throws its
    // ServerError), and a body of the wrong shape throws ServerError's
    // unexpected response.
    template <typename Answer>
    struct Route {
        HTTPRequest request;
        std::function<Answer(const HTTPResponse& answer)> read;
    };

    // Throws std::invalid_argument when the base address is not absolute.
    RelayoAPI(std::string baseURL, std::string appVersion, std::shared_ptr<Transport> transport = stockTransport());

    // The process's own libcurl transport, made on first use.
    static std::shared_ptr<Transport> stockTransport();

    const std::string& baseURL() const { return baseURL_; }
    const std::string& appVersion() const { return appVersion_; }
    const std::shared_ptr<Transport>& transport() const { return transport_; }

    // The routes. Those of a job throw std::invalid_argument, sending
    // nothing, for an id that is not a server job id: the id becomes part
    // of the address, and the request carries the device key.
    Route<std::string> lookUpPairingCode(const std::string& code) const;  // the store's name
    Route<Pairing> redeemPairingCode(const std::string& code, const std::string& computerName,
                                     const std::optional<DeviceKey>& replacing) const;
    Route<Heartbeat> heartbeat(const DeviceKey& key) const;
    Route<void> reportPrinters(const std::vector<ReportedPrinter>& printers, const DeviceKey& key) const;
    Route<JobOffers> jobs(const DeviceKey& key, unsigned wait) const;
    Route<Claim> claim(const std::string& jobId, const std::string& nonce, const DeviceKey& key) const;
    // The label's bytes as they came, up to 64 MiB; every other route
    // takes answers up to HTTPRequest's default limit.
    Route<std::string> pdf(const std::string& jobId, const DeviceKey& key) const;
    Route<void> report(const JobResult& result, const std::string& jobId, const DeviceKey& key) const;
    Route<void> reportPrinterCondition(std::optional<PrinterCondition> condition, const std::string& jobId,
                                       const DeviceKey& key) const;
    // A support log, its body sent as it was built. Any answer with a
    // reference means the server has the report: a success is `sent`, a
    // 409 `partlySent`; other answers throw their ServerError.
    Route<SupportLogOutcome> sendSupportLog(const SupportLogSubmission& submission, const DeviceKey& key) const;
    // A crash report's envelope, its bytes and content encoding passed on
    // as the crash-report client gave them.
    Route<void> sendCrashReport(const std::string& envelope, const std::optional<std::string>& contentEncoding,
                                const DeviceKey& key) const;

    // The request to "api/relayo/" + path (query included) resolved against
    // the base address, with its headers in a fixed order: the version,
    // "accept", the key when given, the content type when a body is given.
    // Text in the body that is not UTF-8 is repaired, so that the request
    // can always be formed.
    HTTPRequest request(std::string_view method, std::string_view path, const DeviceKey* key,
                        const nlohmann::json* body, std::chrono::seconds timeout) const;

    // The answer in a transport's result, whatever its status, for a
    // route to read. A cancelled request throws Cancelled; one whose answer
    // was longer than the route takes, ServerError's unexpected response;
    // one that got no answer, ServerError's unreachable.
    static HTTPResponse answered(TransportResult result);

    // Sends the route's request and waits for its answer. Not to be called
    // on a thread that must not wait.
    template <typename Answer>
    Answer perform(const Route<Answer>& route) const {
        return route.read(answered(transport_->send(route.request)));
    }

private:
    std::string baseURL_;
    std::string appVersion_;
    std::shared_ptr<Transport> transport_;
};

}  // namespace relayo
