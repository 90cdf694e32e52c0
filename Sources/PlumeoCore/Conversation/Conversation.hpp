#pragma once

#include "PlumeoCore/Conversation/MCPServer.hpp"

#include <list>
#include <memory>
#include <unordered_map>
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

    // Serves one read of the input: a line is taken; a line that the reader
    // would not hold gets the parse error; nothing else does anything.
    void serve(const ClientInput& input);
    // Handles one input line; re-entered for lines read while a call waits.
    // An allocation failure never leaves it: the line is answered as well
    // as it can be (a line that cannot be decoded for want of memory gets
    // the parse error), and the conversation goes on.
    void take(const std::string& line);

    const MCPServer server;
    const LineSource nextLine;
    const LineSink send;

    // One elicitation question sent to the client and not yet settled.
    struct Question {
        platform::MonotonicTime deadline;
        std::optional<Confirmation> answer;  // set once, by the first answer in time
    };

    // One confirmation window open now.
    struct ShownWindow {
        struct Result {
            bool accepted = false;
            platform::Date at;          // when the acceptance was seen
            bool dontAskAgain = false;  // Print was pressed with the no-ask box ticked
        };

        std::shared_ptr<ConfirmationWindow> window;
        JSONValue call;  // the request that asked
        platform::MonotonicTime deadline;
        std::optional<Result> result;  // settled once
    };

    bool clientCanAskTheUser = false;
    std::unordered_map<JSONValue, Question> openQuestions;
    std::unordered_set<JSONValue> callsInProgress;
    std::unordered_set<JSONValue> cancelledCalls;
    long long questionsAsked = 0;
    std::list<std::shared_ptr<ShownWindow>> windows;  // oldest first
    std::optional<platform::Date> lastAccepted;

    // Asks the person on behalf of the request `during`: through the client
    // when it can ask its user, else in a confirmation window. Keeps serving
    // input while it waits; no answer in time, a cancelled call and the end
    // of input all give declined, and so does a question beyond
    // MCPServer::maximumOpenQuestions, at once and without asking.
    Confirmation askUser(const std::string& message, const TurnOnNoAsk& turnOnNoAsk, const JSONValue& during);
    Confirmation askInAWindow(const std::string& message, const TurnOnNoAsk& turnOnNoAsk, const JSONValue& during);
    // Settles every open window that has an answer, ran out of time or
    // whose call was cancelled.
    void lookAtTheWindows();

private:
    using Result = std::variant<JSONValue, RPCError>;

    void handle(const std::string& line);
    void sendParseError();
    void notify(const std::string& method, const JSONValue& params);
    void request(const JSONValue& id, const std::string& method, const JSONValue& params);
    void settle(const JSONValue& id, const Message& answer);
    Result resultOf(const std::string& method, const JSONValue& params, const JSONValue& id);
    JSONValue initialize(const JSONValue& params);
    Result callTool(const JSONValue& params, const JSONValue& id);
};

}  // namespace plumeo
