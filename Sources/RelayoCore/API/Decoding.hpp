#pragma once

// Strict reading of the JSON values the agent receives or keeps (the
// server's answers, the offers and the journal). Inside a decoder a value that does not read throws a
// DecodingError; `decodeOrError` turns that into the Decoded value callers see.

#include "RelayoCore/API/JobsAPI.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

namespace relayo::decoding {

[[noreturn]] inline void fail(std::string message) { throw DecodingError{std::move(message)}; }

inline const nlohmann::json& object(const nlohmann::json& value) {
    if (!value.is_object()) fail("Expected an object.");
    return value;
}

inline const nlohmann::json& member(const nlohmann::json& value, const char* name) {
    const auto found = object(value).find(name);
    if (found == value.end()) fail(std::string("No value for the key \"") + name + "\".");
    return *found;
}

inline const std::string& string(const nlohmann::json& value) {
    if (!value.is_string()) fail("Expected a string.");
    return value.get_ref<const std::string&>();
}

inline bool boolean(const nlohmann::json& value) {
    if (!value.is_boolean()) fail("Expected a truth value.");
    return value.get<bool>();
}

inline const std::string& stringMember(const nlohmann::json& value, const char* name) {
    return string(member(value, name));
}

// Only a JSON integer within the type's range: 3.7 or 1e10 is no cupsJob.
template <typename Integer>
Integer integer(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())) {
            return static_cast<Integer>(number);
        }
    } else if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number >= static_cast<std::int64_t>(std::numeric_limits<Integer>::min()) &&
            number <= static_cast<std::int64_t>(std::numeric_limits<Integer>::max())) {
            return static_cast<Integer>(number);
        }
    }
    fail("Expected an integer in range.");
}

// The one member of a case object whose name is one of the cases; other
// members are not looked at. Gives the case's name and its payload.
inline std::pair<std::string, const nlohmann::json*> oneCase(const nlohmann::json& value,
                                                             std::initializer_list<const char*> cases) {
    std::pair<std::string, const nlohmann::json*> found{{}, nullptr};
    int count = 0;
    for (const char* name : cases) {
        const auto member = object(value).find(name);
        if (member == value.end()) continue;
        ++count;
        found = {name, &*member};
    }
    if (count != 1) fail("Invalid number of keys found, expected one.");
    return found;
}

template <typename Decode>
auto decodeOrError(Decode decode) -> Decoded<decltype(decode())> {
    try {
        return decode();
    } catch (const DecodingError& error) {
        return error;
    }
}

}  // namespace relayo::decoding
