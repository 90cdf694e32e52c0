#pragma once

#include "Platform/Clock.hpp"
#include "PlumeoCore/Conversation/ConfirmationWindow.hpp"
#include "PlumeoCore/Conversation/JSONValue.hpp"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plumeo {

class PlumeoSystem;
struct PDFFolders;
struct PrintDesk;
struct JobDesk;
struct PauseSwitch;
struct NoAsk;
struct PrintLog;

enum class ToolName { listPrinters, findPDFs, printPDF, getJob, cancelJob };

inline constexpr std::array<ToolName, 5> allToolNames{
    ToolName::listPrinters, ToolName::findPDFs, ToolName::printPDF, ToolName::getJob,
    ToolName::cancelJob};

std::string_view wireName(ToolName name);

// The tool of that wire name, matched exactly; nothing for any other text.
std::optional<ToolName> toolName(std::string_view wireName);

enum class ToolEffect { readOnly, prints, cancels };

// The MCP annotations object of a tool with that effect.
JSONValue annotations(ToolEffect effect);

// The answer of one call: text for the AI client, flagged when it tells of
// a refusal or a failure.
struct ToolReply {
    std::string text;
    bool isError = false;

    // The value written with the wire encoding, as a successful answer.
    static ToolReply json(const JSONValue& value);

    friend bool operator==(const ToolReply&, const ToolReply&) = default;
};

// Called with the moment of acceptance when the person ticked "Don't ask
// again" in a window. An empty function means the question offers no such
// choice.
using TurnOnNoAsk = std::function<void(platform::Date acceptedAt)>;

// What a call may ask of the conversation that runs it.
struct ToolContext {
    // Asks the person and waits for the answer.
    std::function<Confirmation(const std::string& message, const TurnOnNoAsk& turnOnNoAsk)> askUser;
    // When the person last accepted a print in this conversation, as it was
    // when the call started.
    std::optional<platform::Date> lastAccepted;
};

// Reads a tool's argument record out of JSON by the rules of a strict
// decoder: a required member must be there with the right JSON type, an
// integer takes only whole numbers, an optional member may be absent or
// null, and members the record does not have are ignored. Any mismatch
// makes fits() false.
class ArgumentReader {
public:
    explicit ArgumentReader(const JSONValue& arguments) : members_(arguments.object()) {}

    bool fits() const { return fits_ && members_ != nullptr; }

    std::string requiredString(std::string_view key);
    std::optional<std::string> optionalString(std::string_view key);
    long long requiredInteger(std::string_view key);
    std::optional<long long> optionalInteger(std::string_view key);
    std::optional<bool> optionalBoolean(std::string_view key);

private:
    // The member's value unless it is absent or null; a missing required
    // member is a mismatch.
    const JSONValue* present(std::string_view key, bool required);
    std::optional<long long> integer(const JSONValue* value);

    const JSONValue::Object* members_;
    bool fits_ = true;
};

// Arguments of a tool that takes none: any JSON value will do.
struct NoArguments {
    static std::optional<NoArguments> decode(const JSONValue&) { return NoArguments{}; }
};

// One MCP tool.
struct Tool {
    ToolName name;
    std::string description;
    ToolEffect effect;
    JSONValue inputSchema;
    // Runs one call; never throws for a failure of the call itself.
    std::function<ToolReply(const JSONValue& arguments, const ToolContext& context)> call;

    // A tool whose arguments are decoded into the record type Arguments
    // (which has `static std::optional<Arguments> decode(const JSONValue&)`)
    // before the typed call; arguments that do not fit are answered with a
    // refusal and never reach the call.
    template <class Arguments>
    static Tool make(ToolName name, std::string description, ToolEffect effect, JSONValue inputSchema,
                     std::function<ToolReply(const Arguments&, const ToolContext&)> typedCall);

    // The tool's entry in the "tools/list" result.
    JSONValue listing() const;

    // The reply to arguments that do not fit the tool's schema.
    static ToolReply argumentsDoNotFit(ToolName name);

    // The print program's tools.
    static Tool listPrinters(std::shared_ptr<PlumeoSystem> from);
    static Tool findPDFs(PDFFolders in);
    static Tool printPDF(PrintDesk at);
    static Tool getJob(JobDesk at);
    static Tool cancelJob(JobDesk at);

    // The print program's five tools, in the order they are listed, over
    // one print system and print log, so that a job print_pdf sends is the
    // one get_job and cancel_job find.
    static std::vector<Tool> printProgram(std::shared_ptr<PlumeoSystem> printSystem, PDFFolders folders,
                                          PauseSwitch pause, NoAsk noAsk, PrintLog log, platform::Clock now);
};

template <class Arguments>
Tool Tool::make(ToolName name, std::string description, ToolEffect effect, JSONValue inputSchema,
                std::function<ToolReply(const Arguments&, const ToolContext&)> typedCall) {
    auto call = [name, typedCall = std::move(typedCall)](const JSONValue& arguments,
                                                         const ToolContext& context) {
        try {
            // Arguments must also be writable as JSON text.
            (void)JSONEncoder::wire().encode(arguments);
        } catch (const JSONEncodingError&) {
            return argumentsDoNotFit(name);
        }
        const std::optional<Arguments> decoded = Arguments::decode(arguments);
        if (!decoded) return argumentsDoNotFit(name);
        return typedCall(*decoded, context);
    };
    return Tool{name, std::move(description), effect, std::move(inputSchema), std::move(call)};
}

}  // namespace plumeo
