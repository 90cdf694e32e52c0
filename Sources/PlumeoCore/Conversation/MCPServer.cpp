/*
 * Runs a JSON-RPC conversation line by line: an input line is decoded into a message and handled
 * as a notification, a request or the answer to a question asked earlier. A tool call that needs
 * the person's consent reads further input itself while it waits, so serve can re-enter request
 * and calls nest on the stack of one thread. The nested levels share the running and cancelled
 * calls, the open questions and the shown windows, which is how an answer or a cancellation read
 * at one level reaches a call waiting at another. The initialize request decides whether questions
 * go to the client or to a local window.
 */
#include "PlumeoCore/Conversation/MCPServer.hpp"

#include "Platform/Unicode.hpp"
#include "PlumeoCore/Conversation/Conversation.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <string_view>

namespace plumeo {

namespace {

// The order matters: initialize answers with the front entry when the client asks for a version
// that is not listed.
constexpr std::array<std::string_view, 4> supportedProtocolVersions{
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

JSONValue resultReply(const JSONValue& id, JSONValue result) {
    return JSONValue::object({{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

JSONValue errorReply(const JSONValue& id, const RPCError& error) {
    return JSONValue::object({{"error", error.json()}, {"id", id}, {"jsonrpc", "2.0"}});
}

const JSONValue* memberOf(const JSONValue* value, std::string_view key) {
    return value == nullptr ? nullptr : value->member(key);
}

// Runs the clean-up when the scope is left, however it is left.
template <class CleanUp>
class OnExit {
public:
    explicit OnExit(CleanUp cleanUp) : cleanUp_(std::move(cleanUp)) {}
    // This also runs while an exception unwinds the stack, and a destructor is noexcept by
    // default, so a clean-up that throws would end the program.
    ~OnExit() { cleanUp_(); }
    // A copy would run the same clean-up a second time.
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    CleanUp cleanUp_;
};

}  // namespace

std::string MCPServer::encode(const JSONValue& message) {
    return platform::repairedUTF8(JSONEncoder::wire().encode(message));
}

// The Conversation lives for this one run, so cancelled calls, open questions and the last
// acceptance do not carry over to another run.
void MCPServer::run(const LineSource& nextLine, const LineSink& send) const {
    Conversation conversation(*this, nextLine, send);
    for (;;) {
        // No limit is given here, so a source that still reports nothingInTime is taken as
        // finished; looping on it could spin.
        ClientInput input = conversation.nextLine(std::nullopt);
        if (input.kind == ClientInput::Kind::nothingInTime || input.kind == ClientInput::Kind::closed) return;
        conversation.serve(input);
    }
}

void MCPServer::run(const SimpleLineSource& nextLine, const LineSink& send) const {
    // The time limit is dropped, because a simple source cannot stop waiting early. A question's
    // deadline is then looked at only between lines.
    run(LineSource([&nextLine](std::optional<double>) {
            auto line = nextLine();
            return line ? ClientInput::line(std::move(*line)) : ClientInput::closed();
        }),
        send);
}

std::optional<std::string> MCPServer::answer(const std::string& line) const {
    bool given = false;
    std::optional<std::string> lastSent;
    run(SimpleLineSource([&]() -> std::optional<std::string> {
            // The second read reports the end of input. A tool that asks the person during this
            // line is therefore declined at its first wait, unless its window already has an
            // answer.
            if (given) return std::nullopt;
            given = true;
            return line;
        }),
        [&](const std::string& sent) { lastSent = sent; });
    return lastSent;
}

std::optional<Message> Message::decode(std::string_view line) {
    auto value = JSONValue::decode(line);
    // A JSON array is refused here too, so a JSON-RPC batch is answered with one parse error.
    if (!value || value->object() == nullptr) return std::nullopt;

    auto presentMember = [&](std::string_view key) -> std::optional<JSONValue> {
        const JSONValue* member = value->member(key);
        // An explicit null counts as absent: a method sent with "id": null is handled as a
        // notification and gets no reply.
        if (member == nullptr || member->isNull()) return std::nullopt;
        return *member;
    };
    Message message;
    message.id = presentMember("id");
    message.params = presentMember("params");
    message.result = presentMember("result");
    if (auto method = presentMember("method")) {
        // A method of another type spoils the whole message, and handle answers it with a parse
        // error, not with "Method not found".
        if (method->string() == nullptr) return std::nullopt;
        message.method = *method->string();
    }
    return message;
}

Conversation::Conversation(const MCPServer& server, LineSource nextLine, LineSink send)
    : server(server), nextLine(std::move(nextLine)), send(std::move(send)) {}

// The kinds nothingInTime and closed fall through without effect; askInAWindow relies on this when
// its short waits bring no input.
void Conversation::serve(const ClientInput& input) {
    if (input.kind == ClientInput::Kind::line) {
        take(input.text);
    } else if (input.kind == ClientInput::Kind::tooLong) {
        // A line that the reader would not hold is answered, unread, as one
        // that does not decode.
        try {
            // Building the reply needs memory as well; if that fails, the line stays unanswered
            // and the next one is read.
            sendParseError();
        } catch (const std::bad_alloc&) {
        }
    }
}

// Catching here, at the level that read the line, keeps a shortage in a nested line from unwinding
// the outer calls that are still waiting for an answer.
void Conversation::take(const std::string& line) {
    try {
        handle(line);
    } catch (const std::bad_alloc&) {
        // Memory ran short while the line was handled: what could be
        // answered was, and the conversation goes on with the next line.
    }
}

void Conversation::sendParseError() { send(MCPServer::encode(errorReply(JSONValue{}, RPCError::parseError()))); }

void Conversation::handle(const std::string& line) {
    // The limit is checked again because a source need not be a LineReader. A line of exactly the
    // maximum length is still handled.
    if (line.size() > LineReader::maximumLineLength) return sendParseError();
    if (platform::isAllWhiteSpace(line)) return;

    // Stays empty if decoding runs out of memory, so the client gets a parse error where take
    // alone would leave it without a reply.
    std::optional<Message> message;
    try {
        message = Message::decode(line);
    } catch (const std::bad_alloc&) {
        // Holding the decoded line took more memory than there is.
    }
    if (!message) return sendParseError();
    const JSONValue noParams;
    // The pair of method and id decides the route. For example,
    // {"id":"confirm-1","result":{"action":"accept"}} has no method and goes to settle as the
    // answer to a question.
    if (message->method && !message->id) {
        notify(*message->method, message->params ? *message->params : noParams);
    } else if (message->method) {
        request(*message->id, *message->method, message->params ? *message->params : noParams);
    } else if (message->id) {
        settle(*message->id, *message);
    }
    // A message with neither a method nor an id is dropped.
}

void Conversation::notify(const std::string& method, const JSONValue& params) {
    if (method != "notifications/cancelled") return;
    const JSONValue* requestId = params.member("requestId");
    // Ids that are not running are ignored; otherwise a late cancellation would stay in the set
    // and silence a later request that reuses the id. A running call can be found here because its
    // wait for the person reads the input.
    if (requestId != nullptr && callsInProgress.contains(*requestId)) {
        cancelledCalls.insert(*requestId);
    }
}

void Conversation::request(const JSONValue& id, const std::string& method, const JSONValue& params) {
    // Must come before resultOf, since a cancellation can be read while the call is still running
    // inside it.
    callsInProgress.insert(id);
    const OnExit ended([&] {
        callsInProgress.erase(id);
        cancelledCalls.erase(id);
    });
    const Result result = resultOf(method, params, id);
    // A call that the client cancelled while it ran gets no reply at all.
    if (cancelledCalls.contains(id)) return;

    if (const auto* value = std::get_if<JSONValue>(&result)) {
        send(MCPServer::encode(resultReply(id, *value)));
    } else {
        send(MCPServer::encode(errorReply(id, std::get<RPCError>(result))));
    }
}

namespace {

constexpr const char* noLongerWaiting = "The print confirmation is no longer waiting for an answer.";

// Gives fractions of a second, 1.5 for 1500 ms, and a negative number once the deadline has
// passed.
double secondsUntil(platform::MonotonicTime deadline, platform::MonotonicTime now) {
    return std::chrono::duration<double>(deadline - now).count();
}

}  // namespace

// Unknown ids, second answers and late answers are dropped, so the first answer in time stands.
// The answer may belong to an outer question; it is stored here and picked up when that level of
// the stack runs again.
void Conversation::settle(const JSONValue& id, const Message& answer) {
    const auto question = openQuestions.find(id);
    if (question == openQuestions.end() || question->second.answer) return;
    if (server.monotonicNow() >= question->second.deadline) return;

    const JSONValue* action = answer.result ? answer.result->member("action") : nullptr;
    // Consent needs the exact string "accept". Any other action declines, and so does an error
    // reply, which carries no result.
    const bool accepted = action != nullptr && action->string() != nullptr && *action->string() == "accept";
    question->second.answer = accepted ? Confirmation::accepted : Confirmation::declined;
    if (accepted) lastAccepted = server.now();
}

Confirmation Conversation::askUser(const std::string& message, const TurnOnNoAsk& turnOnNoAsk,
                                   const JSONValue& during) {
    // Each open question waits in a nested read below this one; a client
    // that pipelines calls must not deepen that without end.
    if (openQuestions.size() + windows.size() >= size_t{MCPServer::maximumOpenQuestions}) {
        // Questions to the client and windows count together: with 32 open, the next is declined
        // without being shown.
        return Confirmation::declined;
    }
    // A window can offer the no-ask choice; the form sent to the client has no field for it, so
    // turnOnNoAsk goes unused below.
    if (!clientCanAskTheUser) return askInAWindow(message, turnOnNoAsk, during);

    // The counter gives every question its own id, so a late answer to an old question cannot
    // settle a newer one.
    const JSONValue id("confirm-" + std::to_string(++questionsAsked));
    send(MCPServer::encode(JSONValue::object({
        {"id", id},
        {"jsonrpc", "2.0"},
        {"method", "elicitation/create"},
        {"params", JSONValue::object({{"message", message},
                                      {"requestedSchema", JSONValue::object({{"properties", JSONValue::Object{}},
                                                                             {"type", "object"}})}})},
    })));
    // The wait is counted from after the send. No answer can slip in before the entry exists,
    // because this same thread does the reading.
    openQuestions[id] = Question{server.monotonicNow() + MCPServer::confirmationWait, std::nullopt};
    const OnExit forget([&] { openQuestions.erase(id); });

    for (;;) {
        // Checked before the answer, so a call that was both accepted and cancelled does not go
        // ahead.
        if (cancelledCalls.contains(during)) break;
        // Looked up afresh in each round, because serving a nested call can add and remove
        // entries.
        const Question& question = openQuestions.at(id);
        if (question.answer) return *question.answer;
        const double left = secondsUntil(question.deadline, server.monotonicNow());
        if (left <= 0) break;

        ClientInput input = nextLine(left);
        if (input.kind == ClientInput::Kind::nothingInTime) break;
        if (input.kind == ClientInput::Kind::closed) return Confirmation::declined;
        // This may run a whole nested call, with a question of its own, before the loop looks at
        // this question again.
        serve(input);
    }

    // The client may still be showing the question: tell it to stop.
    send(MCPServer::encode(JSONValue::object({
        {"jsonrpc", "2.0"},
        {"method", "notifications/cancelled"},
        {"params", JSONValue::object({{"reason", noLongerWaiting}, {"requestId", id}})},
    })));
    return Confirmation::declined;
}

Confirmation Conversation::askInAWindow(const std::string& message, const TurnOnNoAsk& turnOnNoAsk,
                                        const JSONValue& during) {
    constexpr double lookEvery = 0.1;  // seconds: how soon a window's answer is noticed

    // Shared between this frame and the windows list, so that a look made from a nested call can
    // fill in the result for this one.
    const auto shown = std::make_shared<ShownWindow>(ShownWindow{
        server.openWindow(message, static_cast<bool>(turnOnNoAsk)),
        during,
        server.monotonicNow() + MCPServer::confirmationWait,
        std::nullopt,
    });
    windows.push_back(shown);
    const OnExit leave([&] {
        windows.remove(shown);
        if (shown->window) shown->window->close();
    });
    lookAtTheWindows();

    Confirmation confirmation = Confirmation::declined;
    while (!cancelledCalls.contains(during)) {
        if (shown->result) {
            if (shown->result->accepted && shown->result->dontAskAgain && turnOnNoAsk) {
                // Passes on the moment at which the answer was noticed, which may be well before
                // this line runs if a nested call held the stack in between.
                turnOnNoAsk(shown->result->at);
            }
            confirmation = shown->result->accepted ? Confirmation::accepted : Confirmation::declined;
            break;
        }
        const double left = secondsUntil(shown->deadline, server.monotonicNow());
        // Waits 0.1 s while plenty of time is left, but 0.04 s when that is all that remains. The
        // deadline itself is acted on in lookAtTheWindows, which then sets a declined result.
        ClientInput input = nextLine(std::min(lookEvery, left));
        if (input.kind == ClientInput::Kind::closed) break;
        serve(input);
        lookAtTheWindows();
    }
    return confirmation;
}

// Goes through the windows of all waiting calls, not just the innermost, so an outer window's
// answer is noticed while a nested call is waiting. A result, once set, is not changed.
void Conversation::lookAtTheWindows() {
    for (const auto& shown : windows) {
        if (shown->result) continue;
        // Comes before reading the answer, so a click first seen at or after the deadline, or
        // after a cancellation, counts as declined.
        if (cancelledCalls.contains(shown->call) || server.monotonicNow() >= shown->deadline) {
            shown->result = ShownWindow::Result{};
            if (shown->window) shown->window->close();
            continue;
        }
        const auto answer = shown->window ? shown->window->answer() : std::nullopt;
        if (!answer) continue;
        if (*answer == WindowAnswer::declined) {
            shown->result = ShownWindow::Result{};
            continue;
        }
        const platform::Date now = server.now();
        lastAccepted = now;
        shown->result = ShownWindow::Result{true, now, *answer == WindowAnswer::printAndDontAskAgain};
    }
}

// An RPCError is returned for an unknown method or tool; a tool that fails gives an ordinary
// result with isError set.
Conversation::Result Conversation::resultOf(const std::string& method, const JSONValue& params,
                                            const JSONValue& id) {
    if (method == "initialize") return initialize(params);
    if (method == "ping") return JSONValue(JSONValue::Object{});
    if (method == "tools/list") {
        JSONValue::Array listing;
        listing.reserve(server.tools.size());
        for (const auto& tool : server.tools) listing.push_back(tool.listing());
        return JSONValue::object({{"tools", std::move(listing)}});
    }
    if (method == "tools/call") return callTool(params, id);
    return RPCError::methodNotFound(method);
}

JSONValue Conversation::initialize(const JSONValue& params) {
    if (const auto* name = memberOf(params.member("clientInfo"), "name"); name && name->string()) {
        try {
            server.clients.record(*name->string(), server.now());
        } catch (...) {
            // Not being able to log the client changes nothing for it.
        }
    }

    // The question is a form: a client that declared only other modes of
    // asking (URL mode) must not be sent one.
    const JSONValue* elicitation = memberOf(params.member("capabilities"), "elicitation");
    // An empty object counts as support for forms: {} and {"form":{}} allow asking the client,
    // while {"url":{}} or no elicitation member leads to a local window.
    const auto* modes = elicitation ? elicitation->object() : nullptr;
    clientCanAskTheUser = modes != nullptr && (modes->empty() || modes->contains("form"));

    // A client asking for "2025-06-18" gets it back; one asking for an unlisted version, or for
    // none, gets "2025-11-25".
    std::string version(supportedProtocolVersions.front());
    if (const auto* asked = params.member("protocolVersion"); asked && asked->string()) {
        for (const auto supported : supportedProtocolVersions) {
            if (*asked->string() == supported) version = supported;
        }
    }

    return JSONValue::object({
        {"capabilities", JSONValue::object({{"tools", JSONValue::Object{}}})},
        {"protocolVersion", version},
        {"serverInfo", JSONValue::object({{"name", "pelmora-plumeo"},
                                          {"title", "Pelmora Plumeo"},
                                          {"version", server.version}})},
    });
}

Conversation::Result Conversation::callTool(const JSONValue& params, const JSONValue& id) {
    const JSONValue* nameValue = params.member("name");
    const std::string name = nameValue && nameValue->string() ? *nameValue->string() : std::string{};

    const Tool* tool = nullptr;
    for (const auto& candidate : server.tools) {
        if (wireName(candidate.name) == name) {
            tool = &candidate;
            break;
        }
    }
    if (tool == nullptr) return RPCError::unknownTool(name);

    // The id ties a question to this call, so cancelling the call also ends its question.
    ToolContext context{
        [this, id](const std::string& message, const TurnOnNoAsk& turnOnNoAsk) {
            return askUser(message, turnOnNoAsk, id);
        },
        lastAccepted,
    };
    const JSONValue* given = params.member("arguments");
    // Left-out arguments become an empty object, because ArgumentReader reports a mismatch for a
    // value that is not an object.
    const JSONValue arguments = given ? *given : JSONValue(JSONValue::Object{});

    ToolReply reply;
    try {
        // Running out of memory in the tool is caught here as well, so the client still gets a
        // reply instead of the silence that take would leave.
        reply = tool->call(arguments, context);
    } catch (const std::exception&) {
        // A tool reports its own failures as text; this only keeps an
        // unforeseen one from ending the conversation.
        reply = ToolReply{"The tool could not finish this call. Try again.", true};
    }
    return JSONValue::object({
        {"content", JSONValue::array({JSONValue::object({{"text", reply.text}, {"type", "text"}})})},
        {"isError", reply.isError},
    });
}

}  // namespace plumeo
