#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plumeo {

// A JSON document whose top level is an object, read only as far as the
// byte positions of objects' members, and changed by inserting or cutting
// one span of bytes: everything else (member order, spacing, line ends, how
// numbers and escapes are written, members nobody here knows) stays byte
// for byte as the other program or the person wrote it.
class JSONText {
public:
    // One member of an object; offsets are byte offsets into `bytes`.
    struct Member {
        std::string key;        // decoded
        std::size_t start;      // the opening quote of the key
        std::size_t valueStart; // the first byte of the value
        std::size_t end;        // just after the last byte of the value

        bool operator==(const Member&) const = default;
    };

    struct Object {
        std::size_t open;   // the "{"
        std::size_t close;  // the "}"
        std::vector<Member> members;

        // What looking for a key found (keys compare exactly).
        struct Found {
            enum class Count { none, one, many } count = Count::none;
            const Member* member = nullptr;  // set when exactly one
        };
        Found find(std::string_view key) const;

        bool operator==(const Object&) const = default;
    };

    struct Pair;
    // What can be written: a string, an array or an object (pairs in order).
    struct Value {
        std::variant<std::string, std::vector<Value>, std::vector<Pair>> content;
    };
    struct Pair {
        std::string key;
        Value value;
    };

    // Exactly one JSON object, optionally surrounded by white space (space,
    // tab, line feed, carriage return); nothing for anything else, and for
    // nesting deeper than 200 objects and arrays.
    static std::optional<JSONText> read(std::string_view text);

    // Whether every byte is one of the four white-space bytes (true for the
    // empty text).
    static bool isBlank(std::string_view text);

    // The member's value as an object; nothing when it is not one.
    std::optional<Object> object(const Member& member) const;

    // The whole text with the member added as the object's last one, laid
    // out like the member before it.
    std::string adding(std::string_view key, const Value& value, const Object& to) const;

    // The whole text without the member (and the comma that went with it).
    std::string removing(const Member& member, const Object& from) const;

    const std::string& bytes() const { return bytes_; }
    const Object& root() const { return root_; }

private:
    JSONText(std::string bytes, Object root) : bytes_(std::move(bytes)), root_(std::move(root)) {}

    std::string bytes_;
    Object root_;
};

}  // namespace plumeo
