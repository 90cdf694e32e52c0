/*
 * Serves JSON-RPC messages, one per line, from a client that lists and calls tools. The run loop
 * hands each line to a Conversation, which decodes it into a Message and routes it by whether it
 * has a method, an id or both. A request ends as a JSONValue or an RPCError, and request wraps
 * either one in a reply and sends it through encode. Calls in progress, cancelled ids and what the
 * client can do belong to the Conversation, so they last for one run and are not shared between
 * runs.
 */
#include "PlumeoCore/MCPServer.hpp"

#include "Platform/Unicode.hpp"
#include "PlumeoCore/Conversation.hpp"

#include <array>
#include <string_view>

namespace plumeo {

namespace {

// The order matters: initialize offers the first entry to a client whose own version is not in the
// list, so the newest stays in front.
constexpr std::array<std::string_view, 4> supportedProtocolVersions{
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

JSONValue resultReply(const JSONValue& id, JSONValue result) {
    return JSONValue::object({{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

JSONValue errorReply(const JSONValue& id, const RPCError& error) {
    return JSONValue::object({{"error", error.json()}, {"id", id}, {"jsonrpc", "2.0"}});
}

// Takes a null value so that lookups can be chained: memberOf(params.member("clientInfo"), "name")
// is null when either level is absent.
const JSONValue* memberOf(const JSONValue* value, std::string_view key) {
    return value == nullptr ? nullptr : value->member(key);
}

}  // namespace

// The UTF-8 repair comes last, over the whole encoded text, so it covers whatever a tool or the
// client put into the reply.
std::string MCPServer::encode(const JSONValue& message) {
    return platform::repairedUTF8(JSONEncoder::wire().encode(message));
}

// Returns at the first input that is not a line. The conversation is a local, so a later run
// starts with no cancelled calls and no memory of an earlier initialize.
void MCPServer::run(const LineSource& nextLine, const LineSink& send) const {
    Conversation conversation(*this, nextLine, send);
    for (;;) {
        ClientInput input = conversation.nextLine(std::nullopt);
        if (input.kind != ClientInput::Kind::line) return;
        conversation.take(input.text);
    }
}

// Adapts a source that knows just "a line or the end": no line becomes closed input, which ends
// the run. Holding nextLine by reference is enough because the inner run returns before this one
// does.
void MCPServer::run(const SimpleLineSource& nextLine, const LineSink& send) const {
    run(LineSource([&nextLine](std::optional<double>) {
            auto line = nextLine();
            return line ? ClientInput::line(std::move(*line)) : ClientInput::closed();
        }),
        send);
}

// Runs a whole conversation over one line: the source gives the line once and then reports the
// end. The result is empty when nothing was sent, as for a blank line or a notification.
std::optional<std::string> MCPServer::answer(const std::string& line) const {
    bool given = false;
    std::optional<std::string> lastSent;
    run(SimpleLineSource([&]() -> std::optional<std::string> {
            if (given) return std::nullopt;
            given = true;
            return line;
        }),
        [&](const std::string& sent) { lastSent = sent; });
    return lastSent;
}

// Gives nothing for text that is not a JSON object or whose method is not a string; take answers
// both with a parse error. A null member counts as absent, so {"id": null, "method": "ping"} is a
// notification and gets no reply.
std::optional<Message> Message::decode(std::string_view line) {
    auto value = JSONValue::decode(line);
    if (!value || value->object() == nullptr) return std::nullopt;

    auto presentMember = [&](std::string_view key) -> std::optional<JSONValue> {
        const JSONValue* member = value->member(key);
        if (member == nullptr || member->isNull()) return std::nullopt;
        return *member;
    };
    Message message;
    message.id = presentMember("id");
    message.params = presentMember("params");
    message.result = presentMember("result");
    if (auto method = presentMember("method")) {
        if (method->string() == nullptr) return std::nullopt;
        message.method = *method->string();
    }
    return message;
}

Conversation::Conversation(const MCPServer& server, LineSource nextLine, LineSink send)
    : server(server), nextLine(std::move(nextLine)), send(std::move(send)) {}

void Conversation::take(const std::string& line) {
    if (platform::isAllWhiteSpace(line)) return;

    const auto message = Message::decode(line);
    if (!message) {
        // The line could not be decoded, so there is no id to answer to and a default JSONValue
        // takes its place.
        send(MCPServer::encode(errorReply(JSONValue{}, RPCError::parseError())));
        return;
    }
    // Stands in for absent params, so the handlers can look up members without first asking
    // whether params were sent.
    const JSONValue noParams;
    if (message->method && !message->id) {
        notify(*message->method, message->params ? *message->params : noParams);
    } else if (message->method) {
        request(*message->id, *message->method, message->params ? *message->params : noParams);
    } else if (message->id) {
        settle(*message->id, *message);
    }
    // A message with neither a method nor an id is dropped.
}

// An id is remembered as cancelled just while its call is in progress. A late or unknown id would
// otherwise stay in cancelledCalls and swallow the reply to a later request that uses the same id.
void Conversation::notify(const std::string& method, const JSONValue& params) {
    if (method != "notifications/cancelled") return;
    const JSONValue* requestId = params.member("requestId");
    if (requestId != nullptr && callsInProgress.contains(*requestId)) {
        cancelledCalls.insert(*requestId);
    }
}

void Conversation::request(const JSONValue& id, const std::string& method, const JSONValue& params) {
    // The id must be in the set before the work starts, because notify ignores ids it does not
    // find there.
    callsInProgress.insert(id);
    const Result result = resultOf(method, params, id);
    callsInProgress.erase(id);
    // A call that the client cancelled while it ran gets no reply at all.
    if (cancelledCalls.erase(id) > 0) return;

    if (const auto* value = std::get_if<JSONValue>(&result)) {
        send(MCPServer::encode(resultReply(id, *value)));
    } else {
        send(MCPServer::encode(errorReply(id, std::get<RPCError>(result))));
    }
}

void Conversation::settle(const JSONValue&, const Message&) {
    // Answers to questions of the server's own: no question is ever asked
    // through the client yet, so there is nothing to settle.
}

Confirmation Conversation::askUser(const std::string&, const TurnOnNoAsk&, const JSONValue&) {
    // The person cannot be asked yet; without consent nothing is printed.
    return Confirmation::declined;
}

// Maps a method name to its handler. The id is passed on for tools/call alone, where a question to
// the user has to be tied to the call that raised it.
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

    // Presence is what counts: an empty "elicitation" object is enough.
    clientCanAskTheUser = memberOf(params.member("capabilities"), "elicitation") != nullptr;

    // Starts from the newest version and changes it on an exact match alone. A client asking for
    // "2025-03-26" gets that back; one asking for an unlisted version, or sending a number instead
    // of a string, gets "2025-11-25".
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

// An unknown tool is a protocol error, while a tool that fails gives an ordinary result with
// isError set, so the client can read the tool's text. A missing or non-string name is looked up
// as an empty string.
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

    // The callback keeps its own copy of the id but a plain pointer to this conversation, so a
    // tool must not keep it beyond the conversation's life.
    ToolContext context{
        [this, id](const std::string& message, const TurnOnNoAsk& turnOnNoAsk) {
            return askUser(message, turnOnNoAsk, id);
        },
        lastAccepted,
    };
    // A call without arguments reaches the tool with an empty object.
    const JSONValue* given = params.member("arguments");
    const JSONValue arguments = given ? *given : JSONValue(JSONValue::Object{});

    ToolReply reply;
    try {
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
