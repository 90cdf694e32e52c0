#pragma once

#include "Platform/Clock.hpp"
#include "PlumeoCore/Conversation/ClientLog.hpp"
#include "PlumeoCore/Conversation/ConfirmationWindow.hpp"
#include "PlumeoCore/Conversation/JSONValue.hpp"
#include "PlumeoCore/Conversation/LineReader.hpp"
#include "PlumeoCore/Conversation/Tool.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumeo {

// A JSON-RPC error object.
struct RPCError {
    int code;
    std::string message;

    static RPCError parseError() { return {-32700, "Parse error"}; }
    static RPCError methodNotFound(const std::string& method) {
        return {-32601, "Method not found: " + method};
    }
    static RPCError unknownTool(const std::string& name) { return {-32602, "Unknown tool: " + name}; }

    JSONValue json() const { return JSONValue::object({{"code", code}, {"message", message}}); }
};

// Opens a confirmation window for the question and returns it at once;
// the flag says whether to offer the no-ask checkbox.
using OpenWindow =
    std::function<std::shared_ptr<ConfirmationWindow>(const std::string& message, bool offersDontAskAgain)>;

// Gives the next line, waiting at most the given seconds (none: no limit).
using LineSource = std::function<ClientInput(std::optional<double> within)>;
// A source that blocks or ends: nothing means the input is closed.
using SimpleLineSource = std::function<std::optional<std::string>()>;
// Writes one message, given without its line ending.
using LineSink = std::function<void(const std::string& line)>;

// Serves one Model Context Protocol conversation with one AI client:
// JSON-RPC 2.0 messages, one per line, from a line source to a line sink,
// all on the thread that calls run.
struct MCPServer {
    std::vector<Tool> tools;
    std::string version;
    ClientLog clients;
    OpenWindow openWindow;
    platform::Clock now = platform::systemClock();
    // The clock that time limits are measured on, so that setting the wall
    // clock neither stretches nor cuts them.
    platform::MonotonicClock monotonicNow = platform::steadyClock();

    // How long a question to the person stays open.
    static constexpr std::chrono::seconds confirmationWait{120};
    // How many questions (to the client or in windows) may be open at once.
    // Each open question holds a nested read of the input on the stack, so
    // a call beyond this is refused at once rather than asked.
    static constexpr int maximumOpenQuestions = 32;

    // Serves until the source says nothingInTime or closed.
    void run(const LineSource& nextLine, const LineSink& send) const;
    void run(const SimpleLineSource& nextLine, const LineSink& send) const;

    // Serves a fresh conversation over this one line; the last line sent, if
    // any.
    std::optional<std::string> answer(const std::string& line) const;

    // One outgoing message as one line of text.
    static std::string encode(const JSONValue& message);
};

}  // namespace plumeo
