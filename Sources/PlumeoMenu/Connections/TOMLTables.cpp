#include "PlumeoMenu/Connections/TOMLTables.hpp"

#include <algorithm>

namespace plumeo {

// The text is UTF-8, in which every byte of a multi-byte character lies
// outside ASCII; all the characters this reader looks for are ASCII, so
// walking the bytes finds them exactly where a walk by Unicode scalars would,
// and steps over everything else alike.
namespace {

using KeyPath = TOMLTables::KeyPath;

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

bool isWhitespace(char character) {
    return character == ' ' || character == '\t' || character == '\n' || character == '\r';
}

bool isBareKeyCharacter(char character) {
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
           (character >= '0' && character <= '9') || character == '_' || character == '-';
}

bool begins(const KeyPath& path, const KeyPath& start) {
    return path.size() >= start.size() && std::equal(start.begin(), start.end(), path.begin());
}

// Whether the path of a key line (its table's path followed by its own key)
// begins with the given path or the given path begins with it. Only as many
// parts are compared as the shorter of the two has.
bool related(const KeyPath& table, const KeyPath& key, const KeyPath& path) {
    const std::size_t length = std::min(table.size() + key.size(), path.size());
    for (std::size_t index = 0; index < length; ++index) {
        const std::string& part = index < table.size() ? table[index] : key[index - table.size()];
        if (part != path[index]) return false;
    }
    return true;
}

// A cursor over the rest of one line, its line end included.
class LineReader {
public:
    explicit LineReader(std::string_view line) : rest_(line) {}

    bool atEnd() const { return rest_.empty(); }
    char next() const { return rest_.front(); }
    void stepOver(std::size_t count) { rest_.remove_prefix(std::min(count, rest_.size())); }

    bool take(std::string_view text) {
        if (!rest_.starts_with(text)) return false;
        rest_.remove_prefix(text.size());
        return true;
    }

    void skipWhitespace() {
        while (!atEnd() && isWhitespace(next())) stepOver(1);
    }

    // Steps over a one-line basic string from its opening double quote to
    // its closing one (a backslash escapes the character after it) and gives
    // what lies between them; nothing when it does not close on the line.
    std::optional<std::string_view> basicString() {
        std::size_t index = 1;
        while (index < rest_.size() && rest_[index] != '"') index += rest_[index] == '\\' ? 2 : 1;
        if (index >= rest_.size()) return std::nullopt;
        const std::string_view contents = rest_.substr(1, index - 1);
        stepOver(index + 1);
        return contents;
    }

    // Steps over a literal string from its opening single quote to the next
    // one and gives what lies between them; nothing when none follows on
    // the line.
    std::optional<std::string_view> literalString() {
        const std::size_t closing = rest_.find('\'', 1);
        if (closing == std::string_view::npos) return std::nullopt;
        const std::string_view contents = rest_.substr(1, closing - 1);
        stepOver(closing + 1);
        return contents;
    }

    // Reads a dotted key with the blanks around its parts, and passes over
    // the blanks that follow it.
    std::optional<KeyPath> keyPath() {
        KeyPath path;
        do {
            skipWhitespace();
            std::optional<std::string> part = keyPart();
            if (!part) return std::nullopt;
            path.push_back(std::move(*part));
            skipWhitespace();
        } while (take("."));
        return path;
    }

private:
    std::optional<std::string> keyPart() {
        if (atEnd()) return std::nullopt;
        if (next() == '"') {
            // Escapes are not decoded, so a quoted key holding one is
            // refused rather than compared wrongly.
            const std::optional<std::string_view> contents = basicString();
            if (!contents || contents->find('\\') != std::string_view::npos) return std::nullopt;
            return std::string(*contents);
        }
        if (next() == '\'') {
            const std::optional<std::string_view> contents = literalString();
            if (!contents) return std::nullopt;
            return std::string(*contents);
        }
        std::size_t length = 0;
        while (length < rest_.size() && isBareKeyCharacter(rest_[length])) ++length;
        if (length == 0) return std::nullopt;
        std::string part(rest_.substr(0, length));
        stepOver(length);
        return part;
    }

    std::string_view rest_;
};

// What is still open of a value that may span several lines.
struct OpenValue {
    enum class String { none, basic, literal } string = String::none;
    std::size_t depth = 0;
    // Whether anything but blanks and a comment followed the "=" of the
    // current key line.
    bool valueSeen = false;

    bool isOpen() const { return string != String::none || depth > 0; }

    // Follows the value through the rest of one line; false when the line
    // cannot be read safely (a one-line string left open, a bracket closed
    // that was never opened).
    bool scan(LineReader& line) {
        while (!line.atEnd()) {
            switch (string) {
                case String::basic:
                    if (line.next() == '\\') {
                        line.stepOver(2);
                    } else {
                        stepInsideString(line, '"');
                    }
                    break;
                case String::literal:
                    stepInsideString(line, '\'');
                    break;
                case String::none:
                    if (!scanOutsideStrings(line)) return false;
                    break;
            }
        }
        return true;
    }

private:
    // Steps over one character of a multi-line string, or over the three
    // quotes that close it and up to two more, which still belong to it.
    void stepInsideString(LineReader& line, char quote) {
        const std::string_view oneQuote(&quote, 1);
        if (line.take(std::string(3, quote))) {
            string = String::none;
            if (line.take(oneQuote)) line.take(oneQuote);
        } else {
            line.stepOver(1);
        }
    }

    bool scanOutsideStrings(LineReader& line) {
        const char character = line.next();
        if (character == '#') {
            line.stepOver(std::string_view::npos);
            return true;
        }
        if (isWhitespace(character)) {
            line.stepOver(1);
            return true;
        }
        valueSeen = true;
        if (line.take(R"(""")")) {
            string = String::basic;
        } else if (line.take("'''")) {
            string = String::literal;
        } else if (character == '"') {
            return line.basicString().has_value();
        } else if (character == '\'') {
            return line.literalString().has_value();
        } else {
            if (character == '[' || character == '{') {
                ++depth;
            } else if (character == ']' || character == '}') {
                if (depth == 0) return false;
                --depth;
            }
            line.stepOver(1);
        }
        return true;
    }
};

// The path of a table header, read after its first "[": a second "[" makes
// it an array-of-tables header, to be closed by "]]"; only a comment may
// follow.
std::optional<KeyPath> headerPath(LineReader& line) {
    const bool arrayOfTables = line.take("[");
    std::optional<KeyPath> path = line.keyPath();
    if (!path || !line.take("]") || (arrayOfTables && !line.take("]"))) return std::nullopt;
    line.skipWhitespace();
    if (!line.atEnd() && line.next() != '#') return std::nullopt;
    return path;
}

// The dotted key of a key line; its value must begin on the line, and the
// open value follows it from there.
std::optional<KeyPath> keyLinePath(LineReader& line, OpenValue& open) {
    std::optional<KeyPath> path = line.keyPath();
    if (!path || !line.take("=")) return std::nullopt;
    open.valueSeen = false;
    if (!open.scan(line) || !open.valueSeen) return std::nullopt;
    return path;
}

bool isOnlyWhitespace(std::string_view line) { return std::ranges::all_of(line, isWhitespace); }

}  // namespace

std::optional<TOMLTables> TOMLTables::read(std::string_view text) {
    TOMLTables document;
    document.text_ = text;

    std::size_t start = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '\r' && (index + 1 == text.size() || text[index + 1] != '\n')) return std::nullopt;
        if (text[index] == '\n') {
            document.lines_.emplace_back(start, index + 1 - start);
            start = index + 1;
        }
    }
    if (start < text.size()) document.lines_.emplace_back(start, text.size() - start);

    document.kinds_.reserve(document.lines_.size());
    OpenValue open;
    std::optional<std::size_t> header;
    for (std::size_t number = 0; number < document.lines_.size(); ++number) {
        const auto [offset, length] = document.lines_[number];
        LineReader line(std::string_view(document.text_).substr(offset, length));
        if (open.isOpen()) {
            if (!open.scan(line)) return std::nullopt;
            document.kinds_.push_back({Kind::Case::continuation, {}, {}});
            continue;
        }
        if (number == 0) line.take(byteOrderMark);
        line.skipWhitespace();
        if (line.atEnd() || line.next() == '#') {
            document.kinds_.push_back({Kind::Case::blankOrComment, {}, {}});
        } else if (line.take("[")) {
            std::optional<KeyPath> path = headerPath(line);
            if (!path) return std::nullopt;
            header = number;
            document.kinds_.push_back({Kind::Case::header, std::move(*path), {}});
        } else {
            std::optional<KeyPath> key = keyLinePath(line, open);
            if (!key) return std::nullopt;
            document.kinds_.push_back({Kind::Case::key, std::move(*key), header});
        }
    }
    if (open.isOpen()) return std::nullopt;
    return document;
}

std::vector<TOMLTables::Range> TOMLTables::tables(const KeyPath& path) const {
    std::vector<Range> ranges;
    for (std::size_t first = 0; first < kinds_.size(); ++first) {
        if (kinds_[first].kind != Kind::Case::header || kinds_[first].path != path) continue;
        // Blank and comment lines after the last key belong to what follows.
        std::size_t end = first + 1;
        for (std::size_t line = first + 1; line < kinds_.size() && kinds_[line].kind != Kind::Case::header; ++line) {
            if (kinds_[line].kind == Kind::Case::key || kinds_[line].kind == Kind::Case::continuation) end = line + 1;
        }
        ranges.push_back({first, end});
    }
    return ranges;
}

const TOMLTables::KeyPath& TOMLTables::tablePath(const Kind& key) const {
    static const KeyPath topLevel;
    return key.header ? kinds_[*key.header].path : topLevel;
}

bool TOMLTables::isSetOutsideItsTables(const KeyPath& path) const {
    std::vector<bool> inItsTables(kinds_.size(), false);
    for (const Range& range : tables(path)) {
        std::fill(inItsTables.begin() + range.first, inItsTables.begin() + range.end, true);
    }
    for (std::size_t line = 0; line < kinds_.size(); ++line) {
        const Kind& kind = kinds_[line];
        if (kind.kind == Kind::Case::key && !inItsTables[line] && related(tablePath(kind), kind.path, path)) {
            return true;
        }
        // A header of a table below the path defines the path's table as
        // well, even with no keys yet: left behind by a removal, it would
        // stand for that table without its command.
        if (kind.kind == Kind::Case::header && kind.path.size() > path.size() && begins(kind.path, path)) return true;
    }
    return false;
}

std::string TOMLTables::appending(std::string_view text) const {
    std::string document = text_;
    if (!document.empty()) document += document.ends_with('\n') ? "\n" : "\n\n";
    document += text;
    return document;
}

std::string TOMLTables::removing(const KeyPath& path) const {
    const auto lineText = [&](std::size_t line) {
        return std::string_view(text_).substr(lines_[line].first, lines_[line].second);
    };
    std::vector<bool> removed(lines_.size(), false);
    const std::vector<Range> ranges = tables(path);
    for (const Range& range : ranges) std::fill(removed.begin() + range.first, removed.begin() + range.end, true);
    // The blank line that appending put before a table goes with it when
    // that table still ends the document.
    if (!ranges.empty()) {
        const Range& last = ranges.back();
        if (last.end == lines_.size() && last.first > 0 && kinds_[last.first - 1].kind == Kind::Case::blankOrComment &&
            isOnlyWhitespace(lineText(last.first - 1))) {
            removed[last.first - 1] = true;
        }
    }
    std::string document;
    for (std::size_t line = 0; line < lines_.size(); ++line) {
        if (!removed[line]) document += lineText(line);
    }
    return document;
}

}  // namespace plumeo
