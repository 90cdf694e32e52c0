#pragma once

#include "RelayoCore/API/Transport.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace relayo {

// The transport on libcurl: every request of the process shares one libcurl
// multi handle driven by one thread of the transport's own, so a long poll
// holds a transfer, not a thread, and connections are kept between requests.
//
// Only https goes out; plain http only to this machine (127.0.0.0/8, ::1,
// "localhost"), never through a proxy. Peers' certificates and host names are
// always checked, and redirects are never followed: a 3xx comes back as an
// answer. An answer's body is never taken past the request's limit: the
// transfer ends there, announced length or not.
class CurlTransport final : public Transport {
public:
    struct Options {
        // Certificates to trust in place of the system's (tests trust their
        // own authority this way).
        std::optional<std::filesystem::path> caFile;
    };

    // Starts the transport's thread; throws when libcurl cannot be set up.
    explicit CurlTransport(Options options = {});
    // Cancels every request still in flight (their completions are called)
    // and ends the thread.
    ~CurlTransport() override;
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    // Why a request to the address would be refused before anything is
    // sent (not an address, or neither https nor plain http to this
    // machine), in English; nothing when it may go out.
    static std::optional<std::string> refusedAddress(const std::string& url);

    RequestID start(HTTPRequest request, Completion completion) override;
    void cancel(RequestID request) override;

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

}  // namespace relayo
