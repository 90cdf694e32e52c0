/*
 * Builds one HTTP request per route of the store service and pairs it with a function that turns
 * the answer into a typed value. The request goes through request(), which resolves the address
 * and adds the common headers; perform() sends it, answered() turns transport failures into
 * exceptions, and the route's read function judges status and body. The read functions capture
 * nothing and the request holds its own copies, so a route stays usable after the arguments it was
 * built from are gone. Shape errors inside a decoder surface as DecodingError and leave readAnswer
 * as an unexpected response.
 */
#include "RelayoCore/API/RelayoAPI.hpp"

#include "RelayoCore/API/CurlTransport.hpp"
#include "RelayoCore/API/ServerError.hpp"
#include "RelayoCore/Printers/ReportedPrinterJSON.hpp"
#include "RelayoCore/API/Decoding.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>

namespace relayo {

using namespace std::chrono_literals;
using namespace decoding;

namespace {

// Lets a unique_ptr own the libcurl handle, so it is released on the throwing paths as well.
struct URLDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using URL = std::unique_ptr<CURLU, URLDeleter>;

URL parsedURL(const std::string& text) {
    URL url(curl_url());
    if (!url) throw std::bad_alloc();
    // Without flags libcurl guesses no scheme, so text that lacks one is refused here.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        throw std::invalid_argument("The store service's address is not an absolute address: " + text);
    return url;
}

// The reference resolved against the base as RFC 3986 says: a base that ends
// in "/" keeps its whole path in front of the reference.
std::string resolved(const std::string& base, std::string_view reference) {
    // Setting a relative reference on a handle that already holds an address makes libcurl resolve
    // it. A base path of "/shop/" with "api/relayo/heartbeat" gives "/shop/api/relayo/heartbeat";
    // with "/shop", the last segment is replaced and the result is "/api/relayo/heartbeat".
    URL url = parsedURL(base);
    if (curl_url_set(url.get(), CURLUPART_URL, std::string(reference).c_str(), 0) != CURLUE_OK)
        throw std::invalid_argument("The route " + std::string(reference) + " does not form an address.");
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) throw std::bad_alloc();
    std::string address(text);
    // libcurl allocated the text, so it has to go back through curl_free once the copy is made.
    curl_free(text);
    return address;
}

// A label is a page or a few; far past this, the answer is no label.
constexpr std::size_t labelLimit = std::size_t{64} << 20;  // 64 MiB

[[noreturn]] void unexpectedResponse() { throw ServerError{ServerError::UnexpectedResponse{}}; }

// The answer's body as JSON, read by the decoder given; any other shape is
// an unexpected response.
// The answer when it is a success; else the ServerError it means.
const HTTPResponse& successful(const HTTPResponse& answer) {
    // Both ends count as success, 200 and 299. A redirect status such as 302 that reaches this
    // point is an error like a 404 or 500.
    if (answer.status < 200 || answer.status > 299) throw serverError(answer);
    return answer;
}

// The status is judged before the body is parsed, and the ServerError thrown for it passes through
// the first catch, which takes only JSON exceptions. A refusal therefore keeps its own reason,
// while a success with a broken body or one the decoder rejects becomes an unexpected response.
template <typename Decode>
auto readAnswer(const HTTPResponse& answer, Decode decode) -> decltype(decode(nlohmann::json())) {
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(successful(answer).body);
    } catch (const nlohmann::json::exception&) {
        unexpectedResponse();
    }
    try {
        return decode(json);
    } catch (const DecodingError&) {
        unexpectedResponse();
    }
}

// The {"ok": truth value} answers: the value must be there, but is not
// looked at.
void readOK(const HTTPResponse& answer) {
    readAnswer(answer, [](const nlohmann::json& answer) { boolean(member(answer, "ok")); });
}

// What a support log's answer says, whatever its status: a body that is
// not an object of optional texts says nothing.
struct SupportLogAnswer {
    std::optional<std::string> error;
    std::optional<std::string> reference;
    std::optional<std::string> message;
};

std::optional<std::string> optionalText(const nlohmann::json& answer, const char* name) {
    // A missing member and a null one both read as no text; another type throws, which makes
    // supportLogAnswer drop the whole body.
    const auto found = answer.find(name);
    if (found == answer.end() || found->is_null()) return std::nullopt;
    return string(*found);
}

SupportLogAnswer supportLogAnswer(const std::string& body) {
    // With exceptions turned off, text that is not JSON gives a discarded value, which then fails
    // the object check. That check stands in the first initializer; braces evaluate from left to
    // right, so the two later lookups run only on an object.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    try {
        return {optionalText(object(json), "error"), optionalText(json, "reference"), optionalText(json, "message")};
    } catch (const DecodingError&) {
        return {};
    }
}

const std::string& checkedJobId(const std::string& jobId) {
    if (!JobOffer::isJobId(jobId))
        throw std::invalid_argument("\"" + jobId + "\" is not a job id of the store service.");
    return jobId;
}

// The job routes build their path here, so the id is checked before a request exists. The route
// "pdf" gives "jobs/", the id and "/pdf".
std::string jobPath(const std::string& jobId, std::string_view route) {
    return "jobs/" + checkedJobId(jobId) + "/" + std::string(route);
}

}  // namespace

RelayoAPI::RelayoAPI(std::string baseURL, std::string appVersion, std::shared_ptr<Transport> transport)
    : baseURL_(std::move(baseURL)), appVersion_(std::move(appVersion)), transport_(std::move(transport)) {
    // The parsed handle is dropped at once: the call is there to make a bad address fail in the
    // constructor instead of at the first request.
    parsedURL(baseURL_);
    if (!transport_) throw std::invalid_argument("The store service's client needs a transport.");
}

std::shared_ptr<Transport> RelayoAPI::stockTransport() {
    // Made once and never ended: its thread serves every client of the
    // process until the process exits.
    static const auto* stock = new std::shared_ptr<Transport>(std::make_shared<CurlTransport>());
    return *stock;
}

HTTPRequest RelayoAPI::request(std::string_view method, std::string_view path, const DeviceKey* key,
                               const nlohmann::json* body, std::chrono::seconds timeout) const {
    HTTPRequest request;
    request.method = std::string(method);
    request.url = resolved(baseURL_, "api/relayo/" + std::string(path));
    request.timeout = timeout;
    request.headers.push_back({"x-relayo-version", appVersion_});
    request.headers.push_back({"accept", "application/json"});
    // The key is put into the header as it stands, so it must be fit for a header value;
    // redeemPairingCode checks this for a key newly issued by the server.
    if (key) request.headers.push_back({"authorization", "Bearer " + key->rawValue});
    if (body) {
        request.headers.push_back({"content-type", "application/json"});
        // The library's default error handler would throw on text that is not valid UTF-8; this
        // one writes a replacement character in its place. The body is serialized here, so the
        // caller's JSON may be a local.
        request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return request;
}

HTTPResponse RelayoAPI::answered(TransportResult result) {
    // Cancelled and too-long answers are singled out first; whatever other failure kind remains
    // counts as the service being unreachable.
    if (auto* failure = std::get_if<TransportFailure>(&result)) {
        if (failure->kind == TransportFailure::Kind::cancelled) throw Cancelled();
        // An answer came, but not one of the route's shape.
        if (failure->kind == TransportFailure::Kind::tooLarge) unexpectedResponse();
        throw ServerError{ServerError::Unreachable{}};
    }
    return std::get<HTTPResponse>(std::move(result));
}

RelayoAPI::Route<std::string> RelayoAPI::lookUpPairingCode(const std::string& code) const {
    const nlohmann::json body{{"code", code}};
    // No key is passed, so this request carries no authorization header.
    return {request("POST", "pairing/lookup", nullptr, &body, 60s), [](const HTTPResponse& answer) {
                return readAnswer(answer, [](const nlohmann::json& json) { return stringMember(json, "storeName"); });
            }};
}

RelayoAPI::Route<Pairing> RelayoAPI::redeemPairingCode(const std::string& code, const std::string& computerName,
                                                       const std::optional<DeviceKey>& replacing) const {
    const nlohmann::json body{{"code", code}, {"computerName", computerName}, {"appVersion", appVersion_}};
    // A key that is being replaced authorizes the request; without one the header is left out. The
    // pointer into the optional is used only while request() runs.
    return {request("POST", "pairing/redeem", replacing ? &*replacing : nullptr, &body, 60s),
            [](const HTTPResponse& answer) {
                return readAnswer(answer, [](const nlohmann::json& json) {
                    Pairing pairing{DeviceKey{stringMember(json, "key")}, stringMember(json, "storeName")};
                    // The key goes into every later request's header.
                    if (!pairing.key.isWellFormed()) fail("The key is not a header value.");
                    return pairing;
                });
            }};
}

RelayoAPI::Route<RelayoAPI::Heartbeat> RelayoAPI::heartbeat(const DeviceKey& key) const {
    return {request("POST", "heartbeat", &key, nullptr, 15s), [](const HTTPResponse& answer) {
                return readAnswer(answer, [](const nlohmann::json& json) {
                    return Heartbeat{boolean(member(json, "updateRequired"))};
                });
            }};
}

RelayoAPI::Route<void> RelayoAPI::reportPrinters(const std::vector<ReportedPrinter>& printers,
                                                 const DeviceKey& key) const {
    const nlohmann::json body = printersBody(printers);
    // The body is built from the full list passed in; an empty list is still sent as a request.
    return {request("PUT", "printers", &key, &body, 10s), readOK};
}

RelayoAPI::Route<JobOffers> RelayoAPI::jobs(const DeviceKey& key, unsigned wait) const {
    // The timeout always exceeds the wait asked of the server by 20 seconds: a wait of 30 sends
    // "wait=30" and gives up after 50. If the margin went away, a poll that used its full wait
    // could time out here.
    return {request("GET", "jobs?wait=" + std::to_string(wait), &key, nullptr, std::chrono::seconds(wait) + 20s),
            [](const HTTPResponse& answer) {
                return readAnswer(answer, [](const nlohmann::json& json) {
                    auto offers = JobOffers::decode(json);
                    // JobOffers::decode hands its error back as a value. It is thrown again so
                    // that readAnswer treats it like the other shape errors; a single unreadable
                    // job does not come this way, as it is only counted.
                    if (auto* error = std::get_if<DecodingError>(&offers)) throw *error;
                    return std::get<JobOffers>(std::move(offers));
                });
            }};
}

RelayoAPI::Route<RelayoAPI::Claim> RelayoAPI::claim(const std::string& jobId, const std::string& nonce,
                                                    const DeviceKey& key) const {
    const nlohmann::json body{{"claimNonce", nonce}};
    return {request("POST", jobPath(jobId, "claim"), &key, &body, 60s), [](const HTTPResponse& answer) {
                return readAnswer(answer, [](const nlohmann::json& json) {
                    // Both outcomes are successful answers. The member has to be a boolean, so a
                    // missing one is an unexpected response and is not taken for a fresh claim.
                    return boolean(member(json, "alreadyClaimed")) ? Claim::alreadyClaimed : Claim::claimed;
                });
            }};
}

RelayoAPI::Route<std::string> RelayoAPI::pdf(const std::string& jobId, const DeviceKey& key) const {
    HTTPRequest built = request("GET", jobPath(jobId, "pdf"), &key, nullptr, 120s);
    // The limit belongs to the request, so it must be set before the route is handed out. An
    // answer past it comes back from the transport as tooLarge, which answered() turns into an
    // unexpected response.
    built.answerLimit = labelLimit;
    return {std::move(built), [](const HTTPResponse& answer) { return successful(answer).body; }};
}

RelayoAPI::Route<void> RelayoAPI::report(const JobResult& result, const std::string& jobId,
                                         const DeviceKey& key) const {
    nlohmann::json body{{"outcome", result.kind == JobResult::Kind::done ? "done" : "failed"}};
    // The message member is present only for a failed job; a done job sends the outcome alone.
    if (result.kind == JobResult::Kind::failed) body["message"] = result.message;
    return {request("POST", jobPath(jobId, "result"), &key, &body, 60s), readOK};
}

RelayoAPI::Route<void> RelayoAPI::reportPrinterCondition(std::optional<PrinterCondition> condition,
                                                         const std::string& jobId, const DeviceKey& key) const {
    // The member is sent even when there is no condition: it then holds an explicit null instead
    // of being left out.
    nlohmann::json body{{"condition", nullptr}};
    if (condition) body["condition"] = std::string(wireCode(*condition));
    return {request("POST", jobPath(jobId, "printer-condition"), &key, &body, 60s), readOK};
}

RelayoAPI::Route<SupportLogOutcome> RelayoAPI::sendSupportLog(const SupportLogSubmission& submission,
                                                              const DeviceKey& key) const {
    // The submission's body is already serialized, so it bypasses request()'s JSON parameter, and
    // the content type that parameter would have brought is added by hand.
    HTTPRequest built = request("POST", "support-logs", &key, nullptr, 90s);
    built.headers.push_back({"content-type", "application/json"});
    built.body = submission.body;
    return {std::move(built), [](const HTTPResponse& answer) {
                // The body is read before the status is judged, since a 409 can still carry a
                // reference. A 200 with a reference is Sent, a 409 with one is PartlySent, and a
                // 200 without one is an unexpected response. A 500 throws its ServerError even if
                // it names a reference.
                const SupportLogAnswer read = supportLogAnswer(answer.body);
                const bool success = answer.status >= 200 && answer.status <= 299;
                if (read.reference && success) return SupportLogOutcome{SupportLogOutcome::Sent{*read.reference}};
                if (read.reference && answer.status == 409) {
                    return SupportLogOutcome{SupportLogOutcome::PartlySent{
                        *read.reference, read.message.value_or(""), read.error == "files_not_attached"}};
                }
                if (success) unexpectedResponse();
                throw serverError(answer);
            }};
}

RelayoAPI::Route<void> RelayoAPI::sendCrashReport(const std::string& envelope,
                                                  const std::optional<std::string>& contentEncoding,
                                                  const DeviceKey& key) const {
    HTTPRequest built = request("POST", "crash-reports", &key, nullptr, 14s);
    built.headers.push_back({"content-type", "application/x-sentry-envelope"});
    // The encoding header is added only when the caller names one, and it has to match the
    // envelope's bytes, which are sent unchanged.
    if (contentEncoding) built.headers.push_back({"content-encoding", *contentEncoding});
    built.body = envelope;
    // Only the status counts; the body of a successful answer is not parsed.
    return {std::move(built), [](const HTTPResponse& answer) { successful(answer); }};
}

}  // namespace relayo
