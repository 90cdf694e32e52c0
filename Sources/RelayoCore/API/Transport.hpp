#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace relayo {

struct HTTPHeader {
    std::string name;
    std::string value;

    friend bool operator==(const HTTPHeader&, const HTTPHeader&) = default;
};

using HTTPHeaders = std::vector<HTTPHeader>;

// One request, sent exactly as it stands.
struct HTTPRequest {
    // What an answer's body may hold unless the request says otherwise:
    // ample for any JSON answer of the store service.
    static constexpr std::size_t defaultAnswerLimit = 1 << 20;  // 1 MiB

    std::string method;   // "GET", "POST", "PUT" …
    std::string url;      // absolute
    HTTPHeaders headers;  // sent in this order, names and values as given
    std::string body;     // the bytes sent; a GET with no bytes sends no body
    // The limit on the whole exchange, from the first connection to the
    // last byte of the answer.
    std::chrono::milliseconds timeout{60'000};
    // The most bytes of answer body taken: a longer answer ends the
    // transfer as soon as it shows, so that a server cannot fill memory.
    std::size_t answerLimit = defaultAnswerLimit;

    friend bool operator==(const HTTPRequest&, const HTTPRequest&) = default;
};

// Any answer the server gave, whatever its status.
struct HTTPResponse {
    int status = 0;
    HTTPHeaders headers;  // in the order they came, names as the server wrote them
    std::string body;     // as it came, not decoded

    // The value of the first header of that name, whatever its letter case.
    std::optional<std::string> header(std::string_view name) const;

    friend bool operator==(const HTTPResponse&, const HTTPResponse&) = default;
};

// A request that got no answer.
struct TransportFailure {
    enum class Kind {
        // No answer: the connection was refused or dropped, the answer was
        // not HTTP, the peer's certificate was not trusted, the time ran out …
        unreachable,
        // The caller cancelled the request.
        cancelled,
        // Refused before anything was sent: an address that is neither https
        // nor plain http to this machine, or a header that would break the
        // request's lines.
        invalidRequest,
        // The answer's body was longer than the request's limit: the
        // transfer was ended there, and the answer is not given.
        tooLarge,
    };

    Kind kind = Kind::unreachable;
    std::string message;  // English, for logs

    friend bool operator==(const TransportFailure&, const TransportFailure&) = default;
};

using TransportResult = std::variant<HTTPResponse, TransportFailure>;

// Sends requests to the store service. Safe to call from any thread; a
// replaceable part, so that tests can answer requests themselves.
class Transport {
public:
    using RequestID = std::uint64_t;
    using Completion = std::function<void(TransportResult)>;

    virtual ~Transport() = default;

    // Sends the request and returns at once. The completion is called exactly
    // once, never from within start, on a thread of the transport's own: it
    // should hand the result on and return.
    virtual RequestID start(HTTPRequest request, Completion completion) = 0;

    // Ends the request if it is still in flight: its completion gets a
    // cancelled failure soon after, and an open connection is closed. Does
    // nothing for a request that has already completed.
    virtual void cancel(RequestID request) = 0;

    // Sends the request and waits for its result. Never to be called from a
    // completion.
    TransportResult send(HTTPRequest request) {
        std::promise<TransportResult> result;
        auto future = result.get_future();
        start(std::move(request), [&result](TransportResult outcome) { result.set_value(std::move(outcome)); });
        return future.get();
    }
};

}  // namespace relayo
