#pragma once

#include "Support/TestSupport.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// A stand-in update server: https on 127.0.0.1 at a free port, with a
// certificate of its own made for it, for the life of the object (the
// script feed-server beside this file does the serving). Each path answers
// as the test sets it; other paths get a 404. It records every request it
// reads before it answers, so a fetch that returned has been recorded.
class FeedServer {
public:
    // How an answer goes out.
    enum class Delivery {
        whole,          // with a Content-Length, unless the headers give one
        withoutLength,  // the body until the connection closes
        headersOnly,    // the status line and headers, then nothing, the connection held open
        never,          // the request is read and never answered
    };

    struct Answer {
        int status = 200;
        std::string body;
        std::map<std::string, std::string> headers;  // Location, say
        Delivery delivery = Delivery::whole;
    };

    struct Request {
        std::string path;
        std::string userAgent;

        bool operator==(const Request&) const = default;
    };

    // Starts the server with a certificate for the names (in openssl's
    // subjectAltName form); returns once it listens, throws when it cannot
    // start.
    explicit FeedServer(const std::string& certificateNames = "DNS:localhost,IP:127.0.0.1");
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    // From now on the path ("/feed.json") answers so.
    void answer(const std::string& path, const Answer& answer);
    // The requests read so far, in order.
    std::vector<Request> requests() const;

    int port() const { return port_; }
    std::string baseURL() const;       // https://127.0.0.1:PORT
    std::string localhostURL() const;  // https://localhost:PORT
    // The server's certificate, the one to trust (FetchOptions::caFile).
    std::filesystem::path caFile() const;

private:
    TemporaryFolder folder_;
    std::unique_ptr<ChildProcess> server_;
    int port_ = 0;
    int bodies_ = 0;
};

}  // namespace testing_support
