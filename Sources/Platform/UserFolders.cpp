/*
 * Finds the user's folders from environment variables, with fixed places under the home folder as
 * the fallback. For downloads, desktop and documents, userDirectories cleans the home path, reads
 * user-dirs.dirs once, takes the last valid entry for each key, cleans it and accepts it only
 * below the home. Nothing is remembered between calls, so a changed environment or file shows in
 * the next one.
 */
#include "Platform/UserFolders.hpp"

#include "Platform/FileSystem.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

namespace {

// An unset, empty or relative value gives an empty path, which callers test with empty() to choose
// their fallback.
std::filesystem::path absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    return std::filesystem::path(value);
}

std::filesystem::path passwdHome() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no size; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with `found` null when the user has no entry, so both are tested. The
    // strings of the entry lie in `buffer`, so the folder is copied into a path before the buffer
    // goes.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        throw std::runtime_error("The user's home folder cannot be found.");
    }
    return std::filesystem::path(found->pw_dir);
}


// Both paths must already be cleaned by withoutDots, as this compares only text. The slash at the
// end of the prefix keeps siblings out: for the home "/home/u", "/home/u2/x" does not begin with
// "/home/u/", and "/home/u" itself is too short.
bool isStrictlyInside(const std::string& folder, const std::string& home) {
    const std::string prefix = home == "/" ? home : home + "/";
    return folder.size() > prefix.size() && folder.compare(0, prefix.size(), prefix) == 0;
}

void skipBlanks(std::string_view& text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

// The value of one line of user-dirs.dirs when it sets the key:
//   KEY="$HOME/relative"  or  KEY="/absolute"
// with a backslash taking the next character literally. Lines of any other
// form (comments among them) give nothing.
std::optional<std::string> entryValue(std::string_view line, std::string_view key,
                                      const std::string& home) {
    skipBlanks(line);
    // This matches only a prefix; a longer key fails at the "=" test below, since XDG_DESKTOP_DIRS
    // leaves "S" there.
    if (line.substr(0, key.size()) != key) return std::nullopt;
    line.remove_prefix(key.size());
    skipBlanks(line);
    if (line.empty() || line.front() != '=') return std::nullopt;
    line.remove_prefix(1);
    skipBlanks(line);
    if (line.empty() || line.front() != '"') return std::nullopt;
    line.remove_prefix(1);

    std::string value;
    constexpr std::string_view homeVariable = "$HOME";
    // The character after $HOME must be a slash or the closing quote, so "$HOMEPAGE/x" is not
    // expanded; it starts with "$" rather than "/" and gives nothing.
    if (line.substr(0, homeVariable.size()) == homeVariable &&
        (line.size() > homeVariable.size() &&
         (line[homeVariable.size()] == '/' || line[homeVariable.size()] == '"'))) {
        value = home;
        line.remove_prefix(homeVariable.size());
    } else if (line.empty() || line.front() != '/') {
        return std::nullopt;
    }
    for (size_t index = 0; index < line.size(); ++index) {
        if (line[index] == '"') return value;
        // Stepping over the backslash here adds the next character without testing it as a closing
        // quote: /a\"b" gives /a"b.
        if (line[index] == '\\' && index + 1 < line.size()) ++index;
        // A path handed to the system ends at its first NUL, so a value holding one is refused.
        if (line[index] == '\0') return std::nullopt;
        value += line[index];
    }
    return std::nullopt;  // no closing quote
}

// The last entry for the key in the user-dirs file's contents, as
// xdg-user-dirs reads it. Read here rather than through GLib's
// g_get_user_special_dir, which caches the home folder for the life of the
// process.
std::optional<std::string> userDirsEntry(std::string_view key, const std::optional<std::string>& contents,
                                         const std::string& home) {
    if (!contents) return std::nullopt;

    std::optional<std::string> found;
    std::string_view rest = *contents;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        // On a last line without a newline `end` is npos, and substr then takes all that remains.
        const auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // A later line replaces the value only when it parses, so a malformed line leaves the
        // earlier entry in force.
        if (auto value = entryValue(line, key, home)) found = std::move(value);
    }
    return found;
}

}  // namespace

std::filesystem::path homeFolder() {
    auto home = absoluteFromEnvironment("HOME");
    return home.empty() ? passwdHome() : home;
}

std::filesystem::path applicationSupportFolder() {
    auto data = absoluteFromEnvironment("XDG_DATA_HOME");
    return data.empty() ? homeFolder() / ".local" / "share" : data;
}

std::filesystem::path cachesFolder() {
    auto caches = absoluteFromEnvironment("XDG_CACHE_HOME");
    return caches.empty() ? homeFolder() / ".cache" : caches;
}

std::filesystem::path stateFolder() {
    auto state = absoluteFromEnvironment("XDG_STATE_HOME");
    return state.empty() ? homeFolder() / ".local" / "state" : state;
}

std::filesystem::path runtimeFolder() { return absoluteFromEnvironment("XDG_RUNTIME_DIR"); }

std::filesystem::path configurationFolder(const std::filesystem::path& home) {
    auto configuration = absoluteFromEnvironment("XDG_CONFIG_HOME");
    return configuration.empty() ? home / ".config" : configuration;
}

std::vector<std::filesystem::path> userDirectories(const std::vector<UserDirectory>& which) {
    // The home is cleaned the same way as the entries, or the prefix test in isStrictlyInside
    // could fail on a mere trailing slash.
    const std::string home = withoutDots(homeFolder().string());
    const auto contents = readWholeFile(configurationFolder(home) / "user-dirs.dirs");
    std::vector<std::filesystem::path> folders;
    for (const UserDirectory directory : which) {
        std::string_view key;
        std::string_view defaultName;
        switch (directory) {
            case UserDirectory::download:
                key = "XDG_DOWNLOAD_DIR";
                defaultName = "Downloads";
                break;
            case UserDirectory::desktop:
                key = "XDG_DESKTOP_DIR";
                defaultName = "Desktop";
                break;
            case UserDirectory::documents:
                key = "XDG_DOCUMENTS_DIR";
                defaultName = "Documents";
                break;
        }
        auto entry = userDirsEntry(key, contents, home);
        if (entry) entry = withoutDots(*entry);
        // An entry of "$HOME/" is cleaned to the home itself, which is not strictly inside, so the
        // default name is used. Cleaning the default path also removes the double slash that a
        // home of "/" makes.
        folders.emplace_back(entry && isStrictlyInside(*entry, home) ? *entry
                                                                      : withoutDots(home + "/" + std::string(defaultName)));
    }
    return folders;
}

std::filesystem::path userDirectory(UserDirectory which) { return userDirectories({which}).front(); }

// Keeps a stack of pieces that ".." pops: "/a/./b/../c/" pushes a and b, drops b, pushes c and
// gives "/a/c". When no piece is left the result is "/".
std::string withoutDots(std::string_view path) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto piece = path.substr(start, end - start);
        if (piece == "..") {
            if (!pieces.empty()) pieces.pop_back();
        } else if (!piece.empty() && piece != ".") {
            pieces.push_back(piece);
        }
        start = end + 1;
    }
    std::string cleaned;
    for (const auto piece : pieces) {
        cleaned += '/';
        cleaned += piece;
    }
    return cleaned.empty() ? "/" : cleaned;
}

}  // namespace platform
