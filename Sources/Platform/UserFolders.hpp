#pragma once

#include <filesystem>

namespace platform {

// The user's own folders, found the way a Linux desktop finds them.

// $HOME when it is set and absolute, else the home folder of the user's
// passwd entry.
std::filesystem::path homeFolder();

// Where applications keep their data for this user: $XDG_DATA_HOME when it
// is an absolute path, else ~/.local/share.
std::filesystem::path applicationSupportFolder();

}  // namespace platform
