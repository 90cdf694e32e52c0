#pragma once

#include "Support/TestSupport.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// A stand-in for the store service on 127.0.0.1 at a free port, plain http
// or https with a certificate of its own, for the life of the object (the
// script stand-in-store beside this file does the serving). It records
// every request it reads before it answers it, and answers each path as
// the test scripts it; a path with nothing scripted gets a 404
// "route_not_found".
class StandInStore {
public:
    enum class Security { plainHTTP, tls };

    using Headers = std::vector<std::pair<std::string, std::string>>;

    struct Answer {
        enum class Delivery {
            whole,    // the status, headers and body, with a Content-Length unless the headers give one
            held,     // the same once released, or after holdFor
            dropped,  // the connection is shut down once the request is read
            notHTTP,  // bytes that are not HTTP, then the connection is closed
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

        int status = 200;
        Headers headers;
        std::string body;
        Delivery delivery = Delivery::whole;
        // How long a held answer waits unless released first; without it,
        // until released (never, for a server that hangs).
        std::optional<std::chrono::milliseconds> holdFor;
    };

    struct Request {
        int id = 0;  // counting from 1 in the order the requests were read
        std::string method;
        std::string path;  // with its query
        Headers headers;   // in order, names in lower case
        std::string body;

        bool operator==(const Request&) const = default;
    };

    // Starts the store and returns once it listens; throws when it cannot.
    explicit StandInStore(Security security = Security::plainHTTP);
    StandInStore(const StandInStore&) = delete;
    StandInStore& operator=(const StandInStore&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT", or https with TLS.
    std::string origin() const;
    // The certificate to trust with TLS.
    std::filesystem::path caFile() const { return folder_.path() / "cert.pem"; }

    // The next request for the path (its query left aside) gets the answer;
    // answers scripted for one path are used in order.
    void script(const std::string& path, const Answer& answer);
    // Answers a held request now (or at once when its hold begins).
    void release(int request);

    // Every request read so far, in order.
    std::vector<Request> requests();
    // The request with this id, waiting for it to be read; throws when it
    // was not read in time.
    Request waitForRequest(int request, std::chrono::milliseconds within = std::chrono::seconds(10));
    // Whether the client closed the connection of the held request, waiting
    // for that.
    bool waitForClose(int request, std::chrono::milliseconds within = std::chrono::seconds(10));

private:
    // Sends a command and waits until the store has carried it out.
    void command(const std::string& json);
    // Reads one report, waiting until the deadline; false when none came.
    bool readReport(std::chrono::steady_clock::time_point deadline);

    TemporaryFolder folder_;
    Security security_;
    std::unique_ptr<ChildProcess> store_;
    int port_ = 0;
    int commandsSent_ = 0;
    int commandsDone_ = 0;
    std::vector<Request> requests_;
    std::set<int> closed_;
};

}  // namespace testing_support
