#pragma once

#include "RelayoCore/API/Transport.hpp"
#include "RelayoCore/CrashReports/CrashReports.hpp"
#include "RelayoCore/Runtime/MainContext.hpp"
#include "RelayoCore/Runtime/Task.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace relayo {

// One upload of the host's crash-report client.
struct CrashReportUpload {
    // Gives the next bytes of a body that comes as a stream: fills the start
    // of the buffer and tells how many bytes it put there, 0 at the end of
    // the body, nothing when the read failed.
    using Reader = std::function<std::optional<std::size_t>(std::span<char> buffer)>;

    std::string url;
    // The "Content-Encoding" header's value, if the client gave one.
    std::optional<std::string> contentEncoding;
    // The envelope's bytes, or how to read them.
    std::variant<std::string, Reader> body;
};

// The client's answer when the envelope is dealt with.
struct CrashReportResponse {
    int status = 200;
    std::string httpVersion = "HTTP/1.1";
    HTTPHeaders headers{{"Content-Type", "application/json"}};
    std::string body = "{}";

    friend bool operator==(const CrashReportResponse&, const CrashReportResponse&) = default;
};

// The client's answer when it should keep the envelope and try again
// later: the failure of an upload with no connection.
struct CrashReportNotConnected {
    std::string message = "The crash report could not be sent now: there is no connection to the store service.";

    friend bool operator==(const CrashReportNotConnected&, const CrashReportNotConnected&) = default;
};

using CrashReportAnswer = std::variant<CrashReportResponse, CrashReportNotConnected>;

// The transport a host's crash-report client plugs into its custom-transport
// hook: it takes the uploads to the placeholder host and hands each envelope,
// unchanged, to the delivery function installed, which sends it to the store
// service on the agent's main context. A host uses the one
// `crash_reports::session` gives. No port is opened: any process on the
// machine could otherwise post through the device's key.
class CrashReportTunnel {
    struct Upload;

public:
    // Gives what became of one envelope and its content encoding. Called on
    // the context it was installed with.
    using Delivery =
        std::function<Task<CrashReportDelivery>(std::string envelope, std::optional<std::string> contentEncoding)>;
    using Completion = std::function<void(CrashReportAnswer)>;

    // An upload under way.
    class Handle {
    public:
        // Gives up the upload: its delivery is cancelled, and once this has
        // returned its completion is never called. From any thread, also
        // from within the completion.
        void stop() const;

    private:
        friend class CrashReportTunnel;
        explicit Handle(std::shared_ptr<Upload> upload) : upload_(std::move(upload)) {}

        std::shared_ptr<Upload> upload_;
    };

    CrashReportTunnel() = default;
    CrashReportTunnel(const CrashReportTunnel&) = delete;
    CrashReportTunnel& operator=(const CrashReportTunnel&) = delete;

    // Whether the upload is one this tunnel takes: its address has a host,
    // and that host is exactly the placeholder one. From any thread.
    static bool canHandle(std::string_view url);

    // Replaces the delivery function; the deliveries started after this use
    // it, on that context. From any thread.
    void install(MainContext context, Delivery deliver);

    // Reads the upload's body on the calling thread (any thread), then
    // delivers it on the installed function's context and tells the
    // completion there. An upload that needs no delivery (the body could not
    // be read whole, or no function is installed) is answered "not
    // connected" before this returns, nothing sent. Throws
    // std::invalid_argument, starting nothing, for an upload this tunnel
    // does not take.
    Handle start(CrashReportUpload upload, Completion completion);

private:
    struct Installed {
        MainContext context;
        Delivery deliver;
    };

    // Delivers on the installed context, then tells the upload's completion
    // unless the upload was stopped.
    static Task<> deliverAndAnswer(std::shared_ptr<Upload> upload, Task<CrashReportDelivery> delivery);

    std::mutex mutex_;
    std::optional<Installed> installed_;
};

namespace crash_reports {

// Makes the process's tunnel deliver through this agent and API, each at
// the agent's wall time, and gives that tunnel: the same one on every call,
// a later call replacing the agent and API of the earlier. The agent is held
// weakly: once the host lets it go, envelopes are answered "try later". On
// the agent's context.
CrashReportTunnel& session(const std::shared_ptr<Agent>& agent, RelayoAPI api);

}  // namespace crash_reports

}  // namespace relayo
