#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace plumeo {

// Another app's settings file, read and replaced the one safe way: the
// file is changed only through an edit of its whole current text and
// replaced in one atomic step (never written in place); links are followed
// so that the file behind them is replaced and the links stay; the new file
// keeps the old permission bits; the bytes it had before are kept in a
// backup beside it; and every failure is one plain sentence for the person.
class SettingsFile {
public:
    // Why a change did not happen: the whole sentence the person reads.
    struct Problem {
        std::string message;

        bool operator==(const Problem&) const = default;

        // For a file that registers MCP servers in a shape the connections
        // do not edit; `detail` is empty or a parenthesised hint after a
        // blank.
        static Problem serversInAnotherForm(const std::filesystem::path& file, std::string_view detail);

        // For a file that cannot be read as the named app's settings.
        static Problem notUnderstood(const std::filesystem::path& file, std::string_view appName);
    };

    // The outcome of a change: a problem, or whether the file was written.
    struct Result {
        std::optional<Problem> problem;
        bool written = false;

        bool operator==(const Result&) const = default;
    };

    // Given the current text (empty for a missing file), the new text, or
    // nothing when no change is wanted. May throw a Problem, which the
    // change then gives unchanged.
    using Edit = std::function<std::optional<std::string>(const std::string& text)>;

    // Swaps two files' names in one step; false with errno set when it
    // cannot. Tests put one in that refuses, as some file systems do.
    using Exchange = std::function<bool(const std::filesystem::path&, const std::filesystem::path&)>;

    explicit SettingsFile(std::filesystem::path url);
    SettingsFile(std::filesystem::path url, Exchange exchange);

    // The file's location as the app knows it (it may be a link).
    const std::filesystem::path& url() const { return url_; }

    // Where the bytes before the latest change are kept: the file's own
    // name (of the link, when it is one) followed by ".before-pelmora-plumeo",
    // beside it.
    std::filesystem::path backup() const;

    // Reads, edits and writes the file. Never throws.
    Result change(const Edit& edit) const;

    // The file's text, when it exists, is a regular file (or a link to one)
    // of a sane size, and is UTF-8; nothing otherwise. Never blocks and
    // never throws: what the connections read to tell whether they are
    // connected.
    std::optional<std::string> text() const;

private:
    std::filesystem::path url_;
    Exchange exchange_;
};

}  // namespace plumeo
