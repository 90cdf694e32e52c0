#include "PlumeoMenu/Connections/JSONText.hpp"

#include "Platform/Unicode.hpp"
#include "PlumeoCore/Conversation/JSONValue.hpp"

#include <nlohmann/json.hpp>

namespace plumeo {

namespace {

// Only these four bytes count as white space: anything else (a byte-order
// mark, a form feed, a no-break space) is not JSON and is refused.
bool isWhiteSpace(char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

bool isDigit(char byte) {
    return byte >= '0' && byte <= '9';
}

bool isHexDigit(char byte) {
    return isDigit(byte) || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
}

// How many objects and arrays may nest, counted together.
constexpr int nestingBudget = 200;

// The key's text as JSON means it; a key the JSON library refuses (a lone
// surrogate escape, bytes that are not UTF-8) keeps its raw text, quotes
// included, which matches no name anyone looks for.
std::string decodedKey(std::string_view quoted) {
    const auto parsed = nlohmann::json::parse(quoted, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_string()) return parsed.get<std::string>();
    return std::string(quoted);
}

// Reads the syntax strictly, byte by byte, noting where objects' members are.
class Reader {
public:
    Reader(std::string_view bytes, std::size_t position) : bytes_(bytes), position_(position) {}

    bool atEnd() const { return position_ >= bytes_.size(); }

    void skipWhiteSpace() {
        while (!atEnd() && isWhiteSpace(bytes_[position_])) ++position_;
    }

    std::optional<JSONText::Object> object() {
        if (peek() != '{') return std::nullopt;
        const Nesting nesting(budget_);
        if (!nesting.allowed) return std::nullopt;
        JSONText::Object object{.open = position_, .close = 0, .members = {}};
        ++position_;
        skipWhiteSpace();
        if (peek() == '}') {
            object.close = position_++;
            return object;
        }
        while (true) {
            const std::size_t start = position_;
            if (!string()) return std::nullopt;
            std::string key = decodedKey(bytes_.substr(start, position_ - start));
            skipWhiteSpace();
            if (!take(':')) return std::nullopt;
            skipWhiteSpace();
            const std::size_t valueStart = position_;
            if (!value()) return std::nullopt;
            object.members.push_back({std::move(key), start, valueStart, position_});
            skipWhiteSpace();
            if (peek() == '}') {
                object.close = position_++;
                return object;
            }
            if (!take(',')) return std::nullopt;
            skipWhiteSpace();
        }
    }

private:
    // One level of nesting taken from the budget for as long as an object or
    // array is being read, and given back however the reading ends.
    struct Nesting {
        explicit Nesting(int& budget) : budget(budget), allowed(budget >= 1) {
            if (allowed) --budget;
        }
        ~Nesting() {
            if (allowed) ++budget;
        }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

        int& budget;
        const bool allowed;
    };

    // The byte at the position, or NUL at the end (which no rule accepts
    // where it matters: NUL is never white space, a digit or punctuation).
    char peek() const { return atEnd() ? '\0' : bytes_[position_]; }

    bool take(char expected) {
        if (atEnd() || bytes_[position_] != expected) return false;
        ++position_;
        return true;
    }

    bool takeWord(std::string_view word) {
        if (bytes_.substr(position_, word.size()) != word) return false;
        position_ += word.size();
        return true;
    }

    bool value() {
        switch (peek()) {
            case '"': return string();
            case '[': return array();
            case '{': return object().has_value();
            case 't': return takeWord("true");
            case 'f': return takeWord("false");
            case 'n': return takeWord("null");
            default: return number();
        }
    }

    bool array() {
        const Nesting nesting(budget_);
        if (!nesting.allowed) return false;
        ++position_;  // "["
        skipWhiteSpace();
        if (take(']')) return true;
        while (true) {
            if (!value()) return false;
            skipWhiteSpace();
            if (take(']')) return true;
            if (!take(',')) return false;
            skipWhiteSpace();
        }
    }

    bool string() {
        if (!take('"')) return false;
        while (!atEnd()) {
            const auto byte = static_cast<unsigned char>(bytes_[position_++]);
            if (byte == '"') return true;
            if (byte < 0x20) return false;
            if (byte != '\\') continue;
            if (atEnd()) return false;
            const char escaped = bytes_[position_++];
            if (escaped == 'u') {
                for (int digit = 0; digit < 4; ++digit) {
                    if (atEnd() || !isHexDigit(bytes_[position_])) return false;
                    ++position_;
                }
            } else if (std::string_view("\"/\\bfnrt").find(escaped) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }

    bool digits() {
        if (!isDigit(peek())) return false;
        while (isDigit(peek())) ++position_;
        return true;
    }

    // A leading zero takes only the "0": the digit after it then stands where
    // the caller expects "," or a closing bracket, and the reading fails there.
    bool number() {
        take('-');
        if (!take('0') && !digits()) return false;
        if (take('.') && !digits()) return false;
        if (take('e') || take('E')) {
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        return true;
    }

    std::string_view bytes_;
    std::size_t position_;
    int budget_ = nestingBudget;
};

// The text after the last line break, or nothing when there is no line break.
// Only the four white-space bytes can stand where this is looked at (before a
// member's key), so carriage return and line feed are the only line breaks
// that can occur there.
std::optional<std::string> afterLastLineBreak(std::string_view text) {
    const std::size_t lineBreak = text.find_last_of("\r\n");
    if (lineBreak == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(lineBreak + 1));
}

// The text as a JSON string the way this system writes every string: a quote,
// a backslash and the control characters below U+0020 escaped, "/" and every
// other character as it is.
std::string jsonString(std::string_view text) {
    return JSONEncoder::wire().encode(JSONValue(text));
}

// How a new member is laid out: the indentation step and the line end.
struct Layout {
    std::string unit;
    std::string newline;

    // The quoted key, ": " and the value.
    void writeMember(std::string_view key, const JSONText::Value& value, const std::optional<std::string>& indent,
                     std::string& into) const {
        into += jsonString(key) + ": ";
        write(value, indent, into);
    }

    void write(const JSONText::Value& value, const std::optional<std::string>& indent, std::string& into) const {
        if (const auto* text = std::get_if<std::string>(&value.content)) {
            into += jsonString(*text);
        } else if (const auto* items = std::get_if<std::vector<JSONText::Value>>(&value.content)) {
            // Arrays always stay on one line.
            into += '[';
            for (std::size_t index = 0; index < items->size(); ++index) {
                if (index > 0) into += ", ";
                write((*items)[index], std::nullopt, into);
            }
            into += ']';
        } else {
            const auto& pairs = std::get<std::vector<JSONText::Pair>>(value.content);
            into += '{';
            if (indent) into += newline;
            const std::optional<std::string> inner = indent ? std::optional(*indent + unit) : std::nullopt;
            for (std::size_t index = 0; index < pairs.size(); ++index) {
                if (index > 0) into += indent ? "," + newline : ", ";
                if (inner) into += *inner;
                writeMember(pairs[index].key, pairs[index].value, inner, into);
            }
            if (indent) into += newline + *indent;
            into += '}';
        }
    }
};

}  // namespace

std::optional<JSONText> JSONText::read(std::string_view text) {
    Reader reader(text, 0);
    reader.skipWhiteSpace();
    auto root = reader.object();
    if (!root) return std::nullopt;
    reader.skipWhiteSpace();
    if (!reader.atEnd()) return std::nullopt;
    return JSONText(std::string(text), std::move(*root));
}

bool JSONText::isBlank(std::string_view text) {
    for (const char byte : text) {
        if (!isWhiteSpace(byte)) return false;
    }
    return true;
}

JSONText::Object::Found JSONText::Object::find(std::string_view key) const {
    Found found;
    for (const auto& member : members) {
        if (member.key != key) continue;
        if (found.count != Found::Count::none) return {Found::Count::many, nullptr};
        found = {Found::Count::one, &member};
    }
    return found;
}

std::optional<JSONText::Object> JSONText::object(const Member& member) const {
    return Reader(bytes_, member.valueStart).object();
}

std::string JSONText::adding(std::string_view key, const Value& value, const Object& to) const {
    const std::string_view bytes = bytes_;
    // The indentation step comes from the top-level object's first member,
    // whichever object is changed.
    Layout layout{.unit = "  ", .newline = bytes.find('\r') == std::string_view::npos ? "\n" : "\r\n"};
    if (!root_.members.empty()) {
        const std::size_t first = root_.members.front().start;
        const auto unit = afterLastLineBreak(bytes.substr(root_.open + 1, first - root_.open - 1));
        if (unit && !unit->empty()) layout.unit = *unit;
    }

    std::string result;
    if (to.members.empty()) {
        // The member goes one step deeper than the line that holds the "{",
        // and the "}" goes back to that line's indentation on a line of its own.
        const std::size_t lineStart = to.open == 0 ? 0 : bytes.find_last_of("\r\n", to.open - 1) + 1;
        const std::size_t indentEnd = std::min(bytes.find_first_not_of(" \t", lineStart), to.open);
        const std::string lineIndent(bytes.substr(lineStart, indentEnd - lineStart));
        const std::string indent = lineIndent + layout.unit;
        result.append(bytes.substr(0, to.open + 1));
        result += layout.newline + indent;
        layout.writeMember(key, value, indent, result);
        result += layout.newline + lineIndent;
        result.append(bytes.substr(to.close));
    } else {
        // The new member is laid out like the last one: the same text between
        // the comma and its key, and the indentation that text ends with.
        const Member& last = to.members.back();
        std::size_t separatorStart = to.open + 1;
        if (to.members.size() > 1) {
            const std::size_t previousEnd = to.members[to.members.size() - 2].end;
            const std::size_t comma = bytes.find(',', previousEnd);
            separatorStart = comma < last.start ? comma + 1 : previousEnd;
        }
        const std::string_view separator = bytes.substr(separatorStart, last.start - separatorStart);
        result.append(bytes.substr(0, last.end));
        result += ",";
        result += separator;
        layout.writeMember(key, value, afterLastLineBreak(separator), result);
        result.append(bytes.substr(last.end));
    }
    return platform::repairedUTF8(result);
}

std::string JSONText::removing(const Member& member, const Object& from) const {
    const std::string_view bytes = bytes_;
    // The only member: everything between the braces goes.
    std::size_t cutStart = from.open + 1;
    std::size_t cutEnd = from.close;
    if (from.members.size() > 1) {
        cutStart = cutEnd = 0;
        for (std::size_t index = 0; index < from.members.size(); ++index) {
            if (from.members[index].start != member.start) continue;
            if (index + 1 < from.members.size()) {
                // The member, its comma and the white space before the next key.
                cutStart = member.start;
                cutEnd = from.members[index + 1].start;
            } else {
                // The comma before the last member, the white space and the
                // member; what stood between it and the "}" stays.
                cutStart = from.members[index - 1].end;
                cutEnd = member.end;
            }
        }
    }
    std::string result(bytes.substr(0, cutStart));
    result.append(bytes.substr(cutEnd));
    return platform::repairedUTF8(result);
}

}  // namespace plumeo
