#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The user's own folders, found the way a Linux desktop finds them.

// $HOME when it is set and absolute, else the home folder of the user's
// passwd entry.
std::filesystem::path homeFolder();

// Where applications keep their data for this user: $XDG_DATA_HOME when it
// is an absolute path, else ~/.local/share.
std::filesystem::path applicationSupportFolder();

// Where applications keep caches for this user: $XDG_CACHE_HOME when it
// is an absolute path, else ~/.cache.
std::filesystem::path cachesFolder();

// Where applications keep state that outlives a restart (journals):
// $XDG_STATE_HOME when it is an absolute path, else ~/.local/state.
std::filesystem::path stateFolder();

// The user's runtime folder, for files that must not outlive the session:
// $XDG_RUNTIME_DIR when it is an absolute path, else empty.
std::filesystem::path runtimeFolder();

// Where applications keep their settings for this user:
// $XDG_CONFIG_HOME when it is an absolute path, else .config in the home
// folder given.
std::filesystem::path configurationFolder(const std::filesystem::path& home);

enum class UserDirectory { download, desktop, documents };

// The user's downloads, desktop or documents folder as the XDG user dirs
// file (${XDG_CONFIG_HOME:-~/.config}/user-dirs.dirs) names it, lexically
// cleaned. An entry that is missing, unreadable or not strictly inside the
// home folder gives ~/Downloads, ~/Desktop or ~/Documents, so the folder is
// never the whole home nor "/".
std::filesystem::path userDirectory(UserDirectory which);
// The folders asked for, in their order, from one reading of the file.
std::vector<std::filesystem::path> userDirectories(const std::vector<UserDirectory>& which);

// The absolute path without "." pieces, ".." pieces (each removes the piece
// before it, none above "/") and repeated or trailing slashes. Purely
// lexical: links are not followed.
std::string withoutDots(std::string_view path);

}  // namespace platform
