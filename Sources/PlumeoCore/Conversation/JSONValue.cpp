/*
 * Turns JSON text into JSONValue trees and back, and compares and hashes those trees. Decoding
 * runs the nlohmann SAX parser with a ValueBuilder, which opens a container at each bracket, puts
 * finished values into the innermost one and stops the parse by returning false. Encoding walks
 * the tree recursively and appends to one string. A whole number may carry an exact 64-bit value
 * beside its nearest double, so equality, hashing and encoding have to stay in step about which of
 * the two they use.
 */
#include "PlumeoCore/Conversation/JSONValue.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <type_traits>
#include <utility>

namespace plumeo {

JSONValue JSONValue::object(std::initializer_list<std::pair<std::string, JSONValue>> members) {
    Object object;
    for (const auto& [key, value] : members) object.insert_or_assign(key, value);
    return JSONValue(std::move(object));
}

JSONValue JSONValue::array(std::initializer_list<JSONValue> elements) {
    return JSONValue(Array(elements));
}

// The pointer leads into this value's own map, so it holds only while this value lives and keeps
// that member. The map's transparent std::less<> lets find take the string_view without building a
// string.
const JSONValue* JSONValue::member(std::string_view key) const {
    const auto* members = object();
    if (members == nullptr) return nullptr;
    const auto found = members->find(key);
    return found == members->end() ? nullptr : &found->second;
}

namespace {

// Whether the double is exactly that integer.
bool isExactly(double value, std::int64_t integer) {
    // The range test has to come before the cast, which is undefined for a double outside the
    // integer's range. 2^63 itself is excluded, being one past the largest signed value, and NaN
    // fails the first comparison.
    return value >= -0x1p63 && value < 0x1p63 && std::trunc(value) == value &&
           static_cast<std::int64_t>(value) == integer;
}

bool isExactly(double value, std::uint64_t integer) {
    return value >= 0 && value < 0x1p64 && std::trunc(value) == value &&
           static_cast<std::uint64_t>(value) == integer;
}

}  // namespace

// Each pairing gets its own comparison: doubles when neither side is exact, integers when both
// are, and isExactly when they are mixed. Rounding the integer to a double in the mixed case would
// make 2^53 + 1 equal the double 2^53.
bool JSONValue::Number::operator==(const Number& other) const {
    const bool exactHere = !std::holds_alternative<std::monostate>(exact);
    const bool exactThere = !std::holds_alternative<std::monostate>(other.exact);
    if (!exactHere && !exactThere) return nearest == other.nearest;
    if (exactHere && exactThere) {
        return std::visit(
            [](auto left, auto right) {
                if constexpr (std::is_same_v<decltype(left), std::monostate> ||
                              std::is_same_v<decltype(right), std::monostate>) {
                    return false;
                } else {
                    // A plain == would convert the signed side to unsigned and make -1 equal to
                    // 2^64 - 1.
                    return std::cmp_equal(left, right);
                }
            },
            exact, other.exact);
    }
    const Number& integral = exactHere ? *this : other;
    const double value = exactHere ? other.nearest : nearest;
    return std::visit(
        [value](auto integer) {
            if constexpr (std::is_same_v<decltype(integer), std::monostate>) {
                return false;
            } else {
                return isExactly(value, integer);
            }
        },
        integral.exact);
}

std::optional<long long> JSONValue::integer() const {
    const auto* held = std::get_if<Number>(&storage_);
    if (held == nullptr || std::holds_alternative<std::uint64_t>(held->exact)) return std::nullopt;
    if (const auto* exact = std::get_if<std::int64_t>(&held->exact)) return *exact;
    const double value = held->nearest;
    // Fractions and NaN fail the trunc test, and the bounds keep the cast defined: 3.0 gives 3,
    // while 3.5 and 2^63 give nothing.
    if (std::trunc(value) != value || value < -0x1p63 || value >= 0x1p63) return std::nullopt;
    return static_cast<long long>(value);
}

namespace {

size_t combine(size_t seed, size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

// Unequal values may still collide: exact 2^53 + 1 and 2^53 share a nearest double, and operator==
// tells them apart.
size_t JSONValue::hash() const {
    size_t seed = std::hash<size_t>{}(storage_.index());
    switch (kind()) {
        case Kind::null:
            return seed;
        case Kind::boolean:
            return combine(seed, *boolean() ? 1 : 0);
        case Kind::number: {
            // An exact integer hashes as its nearest double, which is the
            // double it equals when it equals one; 0 and -0 hash alike.
            const double value = *number();
            return combine(seed, std::hash<double>{}(value == 0 ? 0.0 : value));
        }
        case Kind::string:
            return combine(seed, std::hash<std::string>{}(*string()));
        case Kind::array:
            for (const auto& element : *array()) seed = combine(seed, element.hash());
            return seed;
        case Kind::object:
            // The map iterates in key order, so the order in which members were added does not
            // change the hash.
            for (const auto& [key, value] : *object()) {
                seed = combine(combine(seed, std::hash<std::string>{}(key)), value.hash());
            }
            return seed;
    }
    return seed;
}

namespace {

// Builds a JSONValue straight from the parser's events, so that no second
// tree is made and nesting is bounded before it can exhaust the stack.
class ValueBuilder final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<JSONValue> result;

    bool null() override { return put(JSONValue{}); }
    bool boolean(bool value) override { return put(JSONValue(value)); }
    bool number_integer(number_integer_t value) override { return put(JSONValue(value)); }
    // The parser sends non-negative whole numbers here. Number::exactly still stores 7 as signed,
    // so integer() returns it; only values from 2^63 up stay unsigned.
    bool number_unsigned(number_unsigned_t value) override { return put(JSONValue(value)); }
    bool number_float(number_float_t value, const string_t&) override {
        return std::isfinite(value) && put(JSONValue(value));
    }
    bool string(string_t& value) override { return put(JSONValue(std::move(value))); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(JSONValue::Object{}); }
    bool key(string_t& value) override {
        keys_.back() = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(JSONValue::Array{}); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // The containers being filled, outermost first, and for each the key
    // that its next member goes under (unused for arrays).
    std::vector<std::variant<JSONValue::Array, JSONValue::Object>> open_;
    std::vector<std::string> keys_;

    template <class Container>
    bool open(Container container) {
        // With 512 containers open the next one is refused, which ends the parse. The limit also
        // bounds the recursion of hash() and encode() over a decoded value.
        if (open_.size() >= JSONValue::maximumDepth) return false;
        open_.emplace_back(std::move(container));
        keys_.emplace_back();
        return true;
    }

    bool close() {
        JSONValue finished = std::visit([](auto& container) { return JSONValue(std::move(container)); },
                                        open_.back());
        // Both entries have to go before put(), which then sees the parent: for {"a":[1]}, closing
        // the array leaves "a" as the last key and the object as the last container.
        open_.pop_back();
        keys_.pop_back();
        return put(std::move(finished));
    }

    bool put(JSONValue value) {
        if (open_.empty()) {
            result = std::move(value);
            return true;
        }
        if (auto* elements = std::get_if<JSONValue::Array>(&open_.back())) {
            elements->push_back(std::move(value));
        } else {
            // A repeated key keeps its last value, so {"a":1,"a":2} decodes to 2 under "a". The
            // moved-out key is set again by the next key() event.
            std::get<JSONValue::Object>(open_.back()).insert_or_assign(std::move(keys_.back()), std::move(value));
        }
        return true;
    }
};

}  // namespace

std::optional<JSONValue> JSONValue::decode(std::string_view text) {
    ValueBuilder builder;
    // Strict parsing refuses text left over after the value, such as the second number in "1 2".
    const bool parsed = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                                  /*strict=*/true);
    if (!parsed) return std::nullopt;
    return std::move(builder.result);
}

namespace {

void encodeString(const std::string& text, std::string& into) {
    static constexpr char hex[] = "0123456789abcdef";
    into.push_back('"');
    // Runs of characters that need no escape are copied whole.
    size_t plain = 0;
    for (size_t index = 0; index < text.size(); ++index) {
        // Where char is signed, bytes from 0x80 up would be negative and taken for control
        // characters; as unsigned they pass the test below, so UTF-8 text is copied unchanged.
        const auto byte = static_cast<unsigned char>(text[index]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        into.append(text, plain, index - plain);
        plain = index + 1;
        switch (byte) {
            case '"': into.append("\\\""); break;
            case '\\': into.append("\\\\"); break;
            case '\n': into.append("\\n"); break;
            case '\r': into.append("\\r"); break;
            case '\t': into.append("\\t"); break;
            case '\b': into.append("\\b"); break;
            case '\f': into.append("\\f"); break;
            default:
                into.append("\\u00");
                into.push_back(hex[byte >> 4]);
                into.push_back(hex[byte & 0xF]);
        }
    }
    into.append(text, plain, text.size() - plain);
    into.push_back('"');
}

void encodeNumber(double value, std::string& into) {
    if (!std::isfinite(value)) throw JSONEncodingError("A number that is not finite cannot be written as JSON.");
    char text[32];
    std::to_chars_result written;
    // Whole numbers that a double holds exactly are written as integers.
    constexpr double exactIntegers = 9007199254740992.0;  // 2^53
    // 3.0 is written as 3, and -0.0 as 0. The bound also keeps the cast within long long: 1e300
    // goes to the other branch.
    if (std::trunc(value) == value && std::fabs(value) < exactIntegers) {
        written = std::to_chars(text, text + sizeof text, static_cast<long long>(value));
    } else {
        written = std::to_chars(text, text + sizeof text, value, std::chars_format::general);
    }
    into.append(text, written.ptr);
}

}  // namespace

// Appends as it goes, so a JSONEncodingError deep in the tree leaves the text written so far in
// the caller's string.
void JSONEncoder::encode(const JSONValue& value, std::string& into) const {
    switch (value.kind()) {
        case JSONValue::Kind::null:
            into.append("null");
            return;
        case JSONValue::Kind::boolean:
            into.append(*value.boolean() ? "true" : "false");
            return;
        case JSONValue::Kind::number: {
            // number() gives only the nearest double, which would turn 2^53 + 1 into 2^53, so the
            // exact value is read from storage_.
            const auto& number = std::get<JSONValue::Number>(value.storage_);
            std::visit(
                [&](auto exact) {
                    if constexpr (std::is_same_v<decltype(exact), std::monostate>) {
                        encodeNumber(number.nearest, into);
                    } else {
                        // The longest 64-bit integer takes 20 characters, sign included, so
                        // to_chars cannot run out of room.
                        char text[24];
                        into.append(text, std::to_chars(text, text + sizeof text, exact).ptr);
                    }
                },
                number.exact);
            return;
        }
        case JSONValue::Kind::string:
            encodeString(*value.string(), into);
            return;
        case JSONValue::Kind::array: {
            into.push_back('[');
            bool first = true;
            for (const auto& element : *value.array()) {
                if (!first) into.push_back(',');
                first = false;
                encode(element, into);
            }
            into.push_back(']');
            return;
        }
        case JSONValue::Kind::object: {
            // std::map orders its keys byte by byte, which is the wire order.
            into.push_back('{');
            bool first = true;
            for (const auto& [key, member] : *value.object()) {
                if (!first) into.push_back(',');
                first = false;
                encodeString(key, into);
                into.push_back(':');
                encode(member, into);
            }
            into.push_back('}');
            return;
        }
    }
}

std::string JSONEncoder::encode(const JSONValue& value) const {
    std::string text;
    encode(value, text);
    return text;
}

}  // namespace plumeo
