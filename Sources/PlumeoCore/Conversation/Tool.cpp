/*
 * Gives tools their names and hints on the wire, and reads their arguments from JSON.
 * ArgumentReader remembers a mismatch instead of stopping at it: its getters return an empty value
 * or zero and clear fits_, which is not set again. A decoder can therefore read all members first,
 * but must check fits() before it uses any of them.
 */
#include "PlumeoCore/Conversation/Tool.hpp"

namespace plumeo {

std::string_view wireName(ToolName name) {
    switch (name) {
        case ToolName::listPrinters: return "list_printers";
        case ToolName::findPDFs: return "find_pdfs";
        case ToolName::printPDF: return "print_pdf";
        case ToolName::getJob: return "get_job";
        case ToolName::cancelJob: return "cancel_job";
    }
    return {};
}

// Searches through wireName, so the spelling stands in one place; a tool left out of allToolNames
// would not be found.
std::optional<ToolName> toolName(std::string_view text) {
    for (const ToolName name : allToolNames) {
        if (wireName(name) == text) return name;
    }
    return std::nullopt;
}

// The idempotent hint is left out for read-only tools because MCP gives it a meaning only for
// tools that change something. Repeating a print makes another copy, while repeating a
// cancellation changes nothing more.
JSONValue annotations(ToolEffect effect) {
    switch (effect) {
        case ToolEffect::readOnly:
            return JSONValue::object(
                {{"readOnlyHint", true}, {"destructiveHint", false}, {"openWorldHint", false}});
        case ToolEffect::prints:
            return JSONValue::object({{"readOnlyHint", false},
                                      {"destructiveHint", false},
                                      {"idempotentHint", false},
                                      {"openWorldHint", false}});
        case ToolEffect::cancels:
            return JSONValue::object({{"readOnlyHint", false},
                                      {"destructiveHint", false},
                                      {"idempotentHint", true},
                                      {"openWorldHint", false}});
    }
    return {};
}

ToolReply ToolReply::json(const JSONValue& value) {
    try {
        return ToolReply{JSONEncoder::wire().encode(value), false};
    } catch (const JSONEncodingError&) {
        return ToolReply{"The answer could not be written. Try again.", true};
    }
}

JSONValue Tool::listing() const {
    return JSONValue::object({{"annotations", annotations(effect)},
                              {"description", description},
                              {"inputSchema", inputSchema},
                              {"name", wireName(name)}});
}

ToolReply Tool::argumentsDoNotFit(ToolName name) {
    return ToolReply{"The arguments do not fit " + std::string(wireName(name)) +
                         ". Check them against the tool's input schema.",
                     true};
}

// The pointer leads into the caller's arguments, so those must outlive its use. If the arguments
// are not an object, every member counts as absent.
const JSONValue* ArgumentReader::present(std::string_view key, bool required) {
    const JSONValue* value = nullptr;
    if (members_ != nullptr) {
        const auto found = members_->find(key);
        if (found != members_->end() && !found->second.isNull()) value = &found->second;
    }
    if (value == nullptr && required) fits_ = false;
    return value;
}

// The value must not be null; both callers check that first.
std::optional<long long> ArgumentReader::integer(const JSONValue* value) {
    const auto whole = value->integer();
    if (!whole) fits_ = false;
    return whole;
}

std::string ArgumentReader::requiredString(std::string_view key) {
    // This call records a missing member and optionalString records a wrong type; neither would
    // notice both.
    if (present(key, true) == nullptr) return {};
    return optionalString(key).value_or(std::string{});
}

std::optional<std::string> ArgumentReader::optionalString(std::string_view key) {
    const JSONValue* value = present(key, false);
    if (value == nullptr) return std::nullopt;
    if (const auto* text = value->string()) return *text;
    fits_ = false;
    return std::nullopt;
}

long long ArgumentReader::requiredInteger(std::string_view key) {
    const JSONValue* value = present(key, true);
    // A zero can be a real argument or a mismatch; fits() tells them apart.
    return value ? integer(value).value_or(0) : 0;
}

std::optional<long long> ArgumentReader::optionalInteger(std::string_view key) {
    const JSONValue* value = present(key, false);
    return value ? integer(value) : std::nullopt;
}

std::optional<bool> ArgumentReader::optionalBoolean(std::string_view key) {
    const JSONValue* value = present(key, false);
    if (value == nullptr) return std::nullopt;
    // The pointer is tested, not the flag, so a false argument is returned as false and not taken
    // for a mismatch.
    if (const auto* flag = value->boolean()) return *flag;
    fits_ = false;
    return std::nullopt;
}

}  // namespace plumeo
