#pragma once

#include "PlumeoCore/MCPServer.hpp"

#include <unordered_set>
#include <variant>

namespace plumeo {

// One message as a line decodes to: every member optional, JSON null counted
// as absent, other members ignored.
struct Message {
    std::optional<JSONValue> id;
    std::optional<std::string> method;
    std::optional<JSONValue> params;
    std::optional<JSONValue> result;

    // Nothing when the line is not a JSON object or "method" is not a string.
    static std::optional<Message> decode(std::string_view line);
};

// One conversation of an MCPServer, made afresh by every run. Internal to
// the server; tools reach it only through their ToolContext.
class Conversation {
public:
    Conversation(const MCPServer& server, LineSource nextLine, LineSink send);

    // Handles one input line; re-entered for lines read while a call waits.
    void take(const std::string& line);

    const MCPServer server;
    const LineSource nextLine;
    const LineSink send;

    bool clientCanAskTheUser = false;
    std::unordered_set<JSONValue> callsInProgress;
    std::unordered_set<JSONValue> cancelledCalls;
    std::optional<platform::Date> lastAccepted;

    // Asks the person on behalf of the request `during`.
    Confirmation askUser(const std::string& message, const TurnOnNoAsk& turnOnNoAsk,
                         const JSONValue& during);

private:
    using Result = std::variant<JSONValue, RPCError>;

    void notify(const std::string& method, const JSONValue& params);
    void request(const JSONValue& id, const std::string& method, const JSONValue& params);
    void settle(const JSONValue& id, const Message& answer);
    Result resultOf(const std::string& method, const JSONValue& params, const JSONValue& id);
    JSONValue initialize(const JSONValue& params);
    Result callTool(const JSONValue& params, const JSONValue& id);
};

}  // namespace plumeo
