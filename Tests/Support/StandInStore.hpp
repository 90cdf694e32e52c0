#pragma once

#include "Support/EventDeadline.hpp"
#include "Support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// A stand-in for the store service on 127.0.0.1 at a free port (or the one
// given), plain http
// or https with a certificate of its own, for the life of the object (the
// script stand-in-store beside this file does the serving). It records
// every request it reads before it answers it.
//
// It answers the agent's routes under baseURL() + "api/relayo/" from a
// model of the store: pairing codes, issued keys, printer lists, job
// offers, claims, results, printer conditions, support logs and crash
// reports, set up and inspected through the calls below. It checks every
// request to those routes for the shape the agent must give it; a request
// that breaks a rule gets 400 "invalid_body" ("stand-in: " and what was
// wrong) and fails the running test, unless the test expects violations.
// A path the test scripts answers as scripted, in place of the model; any
// other path gets a 404 "route_not_found".
class StandInStore {
public:
    enum class Security { plainHTTP, tls };

    struct Options {
        Security security = Security::plainHTTP;
        // The path the routes stand under, beginning and ending with "/".
        std::string basePath = "/";
        // The version every request must carry (the app's).
        std::string appVersion = "1.0";
        // The port to listen at, so that a store started again is found at
        // the same address; 0 for a free one.
        int port = 0;
        // Keys the store issued before it started, with their store names:
        // known before the first request, so that a client that goes on
        // with its key is never told that the key is not valid.
        std::vector<std::pair<std::string, std::string>> keys = {};
    };

    using Headers = std::vector<std::pair<std::string, std::string>>;

    struct Answer {
        enum class Delivery {
            whole,    // the status, headers and body, with a Content-Length unless the headers give one
            held,     // the same once released, or after holdFor
            dropped,  // the connection is shut down once the request is read
            notHTTP,  // bytes that are not HTTP, then the connection is closed
            streamed,  // the status and headers, then streamBytes of body made as they go out
        };

        Answer() = default;
        Answer(int answerStatus, Headers answerHeaders, std::string answerBody)
            : status(answerStatus), headers(std::move(answerHeaders)), body(std::move(answerBody)) {}
        // A 200 with the body, held: a long poll, a delay, or a server that
        // hangs.
        static Answer held(std::string body = {}, std::optional<std::chrono::milliseconds> holdFor = {}) {
            Answer answer(200, {}, std::move(body));
            answer.delivery = Delivery::held;
            answer.holdFor = holdFor;
            return answer;
        }
        static Answer deliveredAs(Delivery delivery) {
            Answer answer;
            answer.delivery = delivery;
            return answer;
        }
        // A 200 whose body is the pattern over and over, `bytes` in all,
        // made as it is sent: larger than any client should take, and never
        // held whole by the store. No Content-Length unless the headers
        // give one; the connection is closed after the body.
        static Answer streamed(std::uint64_t bytes, Headers headers = {}, std::string pattern = "x") {
            Answer answer(200, std::move(headers), std::move(pattern));
            answer.delivery = Delivery::streamed;
            answer.streamBytes = bytes;
            return answer;
        }
        // The store's refusal: {"ok": false, "error": code}, with "message"
        // when given.
        static Answer refusal(int status, const std::string& code, const std::optional<std::string>& message = {},
                              Headers headers = {});

        int status = 200;
        Headers headers;
        std::string body;
        Delivery delivery = Delivery::whole;
        // How long a held answer waits unless released first; without it,
        // until released (never, for a server that hangs).
        std::optional<std::chrono::milliseconds> holdFor;
        // The length of a streamed body.
        std::uint64_t streamBytes = 0;
    };

    // How a streamed answer ended.
    struct Stream {
        std::uint64_t sent = 0;  // the bytes of body that went out
        bool whole = false;      // all of them: the client did not close the connection first

        bool operator==(const Stream&) const = default;
    };

    struct Request {
        int id = 0;  // counting from 1 in the order the requests were read
        std::string method;
        std::string path;  // with its query
        Headers headers;   // in order, names in lower case
        std::string body;

        bool operator==(const Request&) const = default;
    };

    struct Violation {
        int request = 0;
        std::string what;

        bool operator==(const Violation&) const = default;
    };

    struct SupportLog {
        std::string submissionId;
        std::string body;
    };

    struct CrashReport {
        Headers headers;
        std::string body;      // as it came
        std::string envelope;  // the body gunzipped when it came gzipped
    };

    // Starts the store and returns once it listens; throws when it cannot.
    explicit StandInStore(Security security = Security::plainHTTP);
    explicit StandInStore(Options options);
    // Fails the test with any violation not read yet.
    ~StandInStore();
    StandInStore(const StandInStore&) = delete;
    StandInStore& operator=(const StandInStore&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT", or https with TLS.
    std::string origin() const;
    // The origin and the base path: the address the agent is given.
    std::string baseURL() const { return origin() + options_.basePath; }
    // The path of a route, "heartbeat" or "jobs/ID/claim" say, for script.
    std::string routePath(const std::string& route) const { return options_.basePath + "api/relayo/" + route; }
    // The certificate to trust with TLS.
    std::filesystem::path caFile() const { return folder_.path() / "cert.pem"; }

    // The next request for the path (its query left aside) gets the answer;
    // answers scripted for one path are used in order.
    void script(const std::string& path, const Answer& answer);
    // Answers a held request now (or at once when its hold begins).
    void release(int request);

    // Every request read so far, in order.
    std::vector<Request> requests();
    // Those whose path (query included) is this one.
    std::vector<Request> requests(const std::string& path) {
        std::vector<Request> found;
        for (auto& request : requests())
            if (request.path == path) found.push_back(std::move(request));
        return found;
    }
    // The request with this id, waiting for it to be read; throws when it
    // was not read in time.
    Request waitForRequest(int request, std::chrono::milliseconds within = eventDeadline);
    // Whether the client closed the connection of the held request, waiting
    // for that.
    bool waitForClose(int request, std::chrono::milliseconds within = eventDeadline);
    // How the streamed answer to the request ended, waiting for that;
    // nothing when it did not end in time.
    std::optional<Stream> waitForStreamEnd(int request, std::chrono::milliseconds within = eventDeadline);

    // The store's state.

    // A code that pairs once with the store of that name.
    void addPairingCode(const std::string& code, const std::string& storeName);
    // A key the store issued before (a pairing made before the test).
    void addKey(const std::string& key, const std::string& storeName);
    // The key the next redeem issues, in place of "key-1", "key-2" …
    void setNextKey(const std::string& key);
    // Heartbeats from an app older than this (dotted numbers) answer that
    // an update is required; none: never.
    void setMinimumVersion(const std::optional<std::string>& version);
    // Later requests with the key get 401 "device_removed" with the message.
    void removeKey(const std::string& key, const std::string& message);
    // Queues a job offer, as it goes into the "jobs" list (anything, so
    // that unreadable offers can be queued); a held poll gets it at once.
    // When it has an "id" text, that job exists and its PDF is these bytes.
    void offerJob(const nlohmann::json& element, const std::string& pdf = samplePDF());

    // The keys the store issued or was given, in order.
    std::vector<std::string> issuedKeys();
    // The last printer list sent with the key, if any.
    std::optional<nlohmann::json> printers(const std::string& key);
    // The keys whose claims of the job were granted, in order.
    std::vector<std::string> claims(const std::string& jobId);
    // The body of the job's result, if one was taken.
    std::optional<nlohmann::json> result(const std::string& jobId);
    // The bodies of the job's printer conditions, in order.
    std::vector<nlohmann::json> conditions(const std::string& jobId);
    std::vector<SupportLog> supportLogs();
    std::vector<CrashReport> crashReports();

    // From now on, requests that break a rule do not fail the test.
    void expectViolations() { expectViolations_ = true; }
    // The requests that broke a rule so far.
    std::vector<Violation> violations();

private:
    // Sends a command and waits until the store has carried it out; what it
    // gave back.
    nlohmann::json command(const nlohmann::json& command);
    nlohmann::json inspect(const std::string& what, const std::string& job = {});
    // Reads one report, waiting until the deadline; false when none came.
    bool readReport(std::chrono::steady_clock::time_point deadline);

    TemporaryFolder folder_;
    Options options_;
    std::unique_ptr<ChildProcess> store_;
    int port_ = 0;
    int commandsSent_ = 0;
    int commandsDone_ = 0;
    nlohmann::json lastValue_;
    std::vector<Request> requests_;
    std::set<int> closed_;
    std::map<int, Stream> streams_;
    std::vector<Violation> violations_;
    bool expectViolations_ = false;
};

}  // namespace testing_support
