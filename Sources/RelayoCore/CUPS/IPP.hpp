#pragma once

#include <cups/http.h>
#include <cups/ipp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace relayo {

// The small pieces every IPP request of the system is made with.
namespace IPP {

struct MessageDeleter {
    void operator()(ipp_t* message) const { ippDelete(message); }
};
// An IPP message owned by its holder.
using Message = std::unique_ptr<ipp_t, MessageDeleter>;

// Adds "requested-attributes" (keywords, in this order) to the request.
void request(ipp_t* request, const std::vector<std::string>& attributes);

// The string values of the attribute, in order; none for an absent
// attribute, and values without a string form are skipped.
std::vector<std::string> strings(ipp_attribute_t* attribute);

// The attribute when its values are of that type (text and name also in
// their forms with a language, as ippFindAttribute takes them); else none.
ipp_attribute_t* ofType(ipp_attribute_t* attribute, ipp_tag_t type);

// The first string value of the attribute, if any.
std::optional<std::string> firstString(ipp_attribute_t* attribute);

// "ipp://localhost" followed by the path, with the name put in place of %s
// and escaped, so that any name CUPS allows makes a valid URI.
std::string uri(const char* pathFormat, const std::string& name);

// The escaped path of such a URI, for the resource of an HTTP request.
std::string resource(const char* pathFormat, const std::string& name);

// A new request for the operation whose natural language is "en".
Message englishRequest(ipp_op_t operation);

// Sends the request to "/" on the connection and gives the scheduler's
// answer, whatever its IPP status; nothing when none came (libcups's last
// error then tells why). The answer is received whole before it is decoded:
// libcups decodes straight from the connection with a read from the socket
// for each field once its buffer is empty, which for a listing of many
// printers costs more than everything else. An answer other than HTTP 200
// (authentication, encryption) and libcups's default connection are left to
// cupsDoRequest.
Message answer(http_t* connection, Message request);

// Whether the status is one of IPP's successful ones, 0x0000 to 0x00FF:
// libcups names only the first eight, and a printer may answer with any.
bool succeeded(ipp_status_t status);

}  // namespace IPP

}  // namespace relayo
