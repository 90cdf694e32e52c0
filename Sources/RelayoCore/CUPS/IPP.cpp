/*
 * Builds IPP requests, sends them and reads values out of the answers. Messages are held by an
 * owning pointer, while the attributes taken from them are borrowed and last only as long as their
 * message. Sending takes the request over, and on a connection of the caller's own it collects the
 * whole HTTP body in memory before decoding it there.
 */
#include "RelayoCore/CUPS/IPP.hpp"

#include <cups/cups.h>
#include <cups/http.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace relayo::IPP {

void request(ipp_t* request, const std::vector<std::string>& attributes) {
    std::vector<const char*> values;
    values.reserve(attributes.size());
    for (const auto& attribute : attributes) values.push_back(attribute.c_str());
    // With no copying asked for by the tag, libcups makes its own copies of the keywords, so the
    // pointers need to last only for this call.
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(values.size()), nullptr, values.data());
}

std::vector<std::string> strings(ipp_attribute_t* attribute) {
    std::vector<std::string> values;
    if (attribute == nullptr) return values;
    const int count = ippGetCount(attribute);
    for (int index = 0; index < count; ++index) {
        if (const char* value = ippGetString(attribute, index, nullptr)) values.emplace_back(value);
    }
    return values;
}

ipp_attribute_t* ofType(ipp_attribute_t* attribute, ipp_tag_t type) {
    if (attribute == nullptr) return nullptr;
    const ipp_tag_t tag = ippGetValueTag(attribute);
    // A text or name with a language has a value tag of its own, so comparing tags alone would
    // reject it.
    const bool matches = tag == type || (type == IPP_TAG_TEXT && tag == IPP_TAG_TEXTLANG) ||
                         (type == IPP_TAG_NAME && tag == IPP_TAG_NAMELANG);
    return matches ? attribute : nullptr;
}

std::optional<std::string> firstString(ipp_attribute_t* attribute) {
    auto values = strings(attribute);
    if (values.empty()) return std::nullopt;
    return std::move(values.front());
}

std::string uri(const char* pathFormat, const std::string& name) {
    char text[HTTP_MAX_URI];
    // A status below OK means the address could not be built, for instance because the escaped
    // name overflows the buffer; the text must not be used then.
    if (httpAssembleURIf(HTTP_URI_CODING_ALL, text, sizeof text, "ipp", nullptr, "localhost", 0, pathFormat,
                         name.c_str()) < HTTP_URI_STATUS_OK) {
        throw std::invalid_argument("The name does not fit in a printer address: " + name);
    }
    return text;
}

std::string resource(const char* pathFormat, const std::string& name) {
    const std::string whole = uri(pathFormat, name);
    char scheme[32], user[256], host[256], path[HTTP_MAX_URI];
    int port = 0;
    // Without decoding, the path keeps the escapes the URI was built with.
    httpSeparateURI(HTTP_URI_CODING_NONE, whole.c_str(), scheme, sizeof scheme, user, sizeof user, host,
                    sizeof host, &port, path, sizeof path);
    return path;
}

Message englishRequest(ipp_op_t operation) {
    Message message(ippNewRequest(operation));
    // libcups gives a new request the language of the current locale. Changing that attribute in
    // place keeps it right after the character set, where IPP requires it.
    ipp_attribute_t* language = ippFindAttribute(message.get(), "attributes-natural-language", IPP_TAG_LANGUAGE);
    if (language != nullptr) {
        ippSetString(message.get(), &language, 0, "en");
    } else {
        ippAddString(message.get(), IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr,
                     "en");
    }
    return message;
}

namespace {

// What is left of an answer received whole, read by ippReadIO.
ssize_t readReceived(void* context, ipp_uchar_t* buffer, size_t bytes) {
    auto& rest = *static_cast<std::string_view*>(context);
    // Hands out at most what is left; once the answer is used up this returns 0, which tells the
    // decoder that the data has ended.
    const size_t taken = std::min(bytes, rest.size());
    std::memcpy(buffer, rest.data(), taken);
    rest.remove_prefix(taken);
    return static_cast<ssize_t>(taken);
}

}  // namespace

Message answer(http_t* connection, Message request) {
    // cupsDoRequest frees the request it is given, so ownership is released to it; cupsSendRequest
    // below does not, and the pointer keeps it.
    if (connection == CUPS_HTTP_DEFAULT) return Message(cupsDoRequest(connection, request.release(), "/"));
    // HTTP_STATUS_CONTINUE means the request went out and the final status is still to come, so
    // the loop reads on until another status arrives.
    http_status_t status = cupsSendRequest(connection, request.get(), "/", ippLength(request.get()));
    while (status == HTTP_STATUS_CONTINUE) status = httpUpdate(connection);
    if (status != HTTP_STATUS_OK) {
        if (status == HTTP_STATUS_ERROR) return nullptr;
        // The body of the refused answer is read away first, or its bytes would be taken for the
        // start of the next answer on this connection.
        httpFlush(connection);
        return Message(cupsDoRequest(connection, request.release(), "/"));
    }
    std::string received;
    char buffer[65536];
    for (;;) {
        const ssize_t bytes = httpRead2(connection, buffer, sizeof buffer);
        // A read error drops the part already received; only a read of 0, the end of the body,
        // completes the answer.
        if (bytes < 0) return nullptr;
        if (bytes == 0) break;
        received.append(buffer, static_cast<size_t>(bytes));
    }
    Message response(ippNew());
    std::string_view rest(received);
    // The DATA state means that the end of the attributes was reached. An answer cut short stops
    // in another state and counts as none.
    if (ippReadIO(&rest, readReceived, 1, nullptr, response.get()) != IPP_STATE_DATA) return nullptr;
    return response;
}

bool succeeded(ipp_status_t status) {
    constexpr int lastSuccess = 0x00FF;
    return status >= IPP_STATUS_OK && static_cast<int>(status) <= lastSuccess;
}

}  // namespace relayo::IPP
