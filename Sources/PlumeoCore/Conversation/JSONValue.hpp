#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace plumeo {

// A JSON value held in memory: MCP messages, tool schemas and answers.
// Numbers are doubles, except that a whole number that fits 64 bits (read
// from JSON or made from an integer) also keeps its exact value, so that a
// request id comes back as it was sent; objects keep no member order.
class JSONValue {
public:
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue, std::less<>>;

    // The cases, in the order that hashing numbers them.
    enum class Kind { null, boolean, number, string, array, object };

    JSONValue() = default;
    JSONValue(std::nullptr_t) {}
    JSONValue(bool value) : storage_(value) {}
    JSONValue(double value) : storage_(Number(value)) {}
    template <std::integral Integer>
        requires(!std::same_as<Integer, bool>)
    JSONValue(Integer value) : storage_(Number::exactly(value)) {}
    JSONValue(const char* text) : storage_(std::string(text)) {}
    JSONValue(std::string text) : storage_(std::move(text)) {}
    JSONValue(std::string_view text) : storage_(std::string(text)) {}
    JSONValue(Array elements) : storage_(std::move(elements)) {}
    JSONValue(Object members) : storage_(std::move(members)) {}

    // An object literal; a key named twice keeps its later value.
    static JSONValue object(std::initializer_list<std::pair<std::string, JSONValue>> members);
    static JSONValue array(std::initializer_list<JSONValue> elements);

    // Reads one JSON value from the text; nothing when the text is not JSON,
    // holds a number that is not finite, or nests deeper than maximumDepth.
    static std::optional<JSONValue> decode(std::string_view text);
    static constexpr size_t maximumDepth = 512;

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool isNull() const { return kind() == Kind::null; }

    // The payload when the value is of that case, null otherwise.
    const bool* boolean() const { return std::get_if<bool>(&storage_); }
    const double* number() const {
        const auto* held = std::get_if<Number>(&storage_);
        return held ? &held->nearest : nullptr;
    }
    const std::string* string() const { return std::get_if<std::string>(&storage_); }
    const Array* array() const { return std::get_if<Array>(&storage_); }
    const Object* object() const { return std::get_if<Object>(&storage_); }

    // A number that is whole and within the range of a 64-bit signed
    // integer, exactly; nothing for every other value.
    std::optional<long long> integer() const;

    // The member under the key when the value is an object that has it.
    const JSONValue* member(std::string_view key) const;

    // Same case and equal payloads. Numbers are equal when they are the same
    // number: as doubles (1 equals 1.0, 0 equals -0, NaN equals nothing),
    // but exact integers are compared exactly, so 2^53 + 1 is not 2^53.
    friend bool operator==(const JSONValue& left, const JSONValue& right) = default;

    // Equal values hash alike.
    size_t hash() const;

private:
    friend class JSONEncoder;

    struct Number {
        double nearest;
        // The exact value of a whole number that fits 64 bits; unsigned only
        // above the signed range.
        std::variant<std::monostate, std::int64_t, std::uint64_t> exact;

        explicit Number(double value) : nearest(value) {}
        template <std::integral Integer>
        static Number exactly(Integer value) {
            Number number(static_cast<double>(value));
            if (std::in_range<std::int64_t>(value)) {
                number.exact = static_cast<std::int64_t>(value);
            } else {
                number.exact = static_cast<std::uint64_t>(value);
            }
            return number;
        }

        bool operator==(const Number& other) const;
    };

    std::variant<std::monostate, bool, Number, std::string, Array, Object> storage_;
};

// Thrown when a value cannot be written as JSON (a number that is not finite).
struct JSONEncodingError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The one JSON encoding of everything the system writes: keys sorted byte by
// byte, slashes not escaped, integral numbers without a fraction, other
// numbers in their shortest round-trip form, no white space, one line.
// Dates are written as ISO 8601 strings (see platform::iso8601).
class JSONEncoder {
public:
    static JSONEncoder wire() { return JSONEncoder{}; }

    // Throws JSONEncodingError for a number that is not finite.
    std::string encode(const JSONValue& value) const;
    void encode(const JSONValue& value, std::string& into) const;

private:
    JSONEncoder() = default;
};

}  // namespace plumeo

template <>
struct std::hash<plumeo::JSONValue> {
    size_t operator()(const plumeo::JSONValue& value) const noexcept { return value.hash(); }
};
