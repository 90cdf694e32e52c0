#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plumeo {

// A TOML document read only as far as finding, adding and removing whole
// tables, edited by whole lines so that every other line stays byte for
// byte as written. Anything it could misread is refused.
class TOMLTables {
public:
    using KeyPath = std::vector<std::string>;

    // The lines of one table: from its header to one past its last key or
    // continuation line.
    struct Range {
        std::size_t first;
        std::size_t end;

        bool operator==(const Range&) const = default;
    };

    // The document, or nothing when a line cannot be classified safely (a
    // lone carriage return, a broken header, a key without a value, a string
    // or bracket left open, …).
    static std::optional<TOMLTables> read(std::string_view text);

    // The tables (plain or array-of-tables headers) with exactly this path,
    // in file order.
    std::vector<Range> tables(const KeyPath& path) const;

    // Whether the path is also set outside its own tables: a key line that
    // sets the path, something below it or something above it (dotted keys,
    // inline tables), or a header of a table below it.
    bool isSetOutsideItsTables(const KeyPath& path) const;

    // The whole document with the text added at the end after one blank line.
    std::string appending(std::string_view text) const;

    // The whole document without the tables at the path.
    std::string removing(const KeyPath& path) const;

private:
    // What one line is: a table header or a key line, blank or a comment,
    // or the continuation of a value that began on an earlier line. A key
    // line's full path is its table's path followed by its own dotted key;
    // it keeps only the latter and the line of its table's header, so that
    // many keys below one long header do not each hold a copy of it.
    struct Kind {
        enum class Case { header, key, blankOrComment, continuation } kind;
        // A header's path, or a key line's own dotted key.
        KeyPath path;
        // A key line's table header; none before the first header.
        std::optional<std::size_t> header;
    };
    TOMLTables() = default;

    // The path of the table a key line lies in (empty before any header).
    const KeyPath& tablePath(const Kind& key) const;

    std::string text_;
    // Each line as an offset and length into text_, its line end included.
    std::vector<std::pair<std::size_t, std::size_t>> lines_;
    std::vector<Kind> kinds_;
};

}  // namespace plumeo
