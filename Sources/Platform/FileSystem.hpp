#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// Creates the folder and any missing parents, each new one with the given
// permission bits (the umask still applies). An existing folder is fine.
// Throws std::system_error with the failing step's POSIX error.
void createFolders(const std::filesystem::path& folder, mode_t mode = 0700);

// The whole contents of a regular file, read through a close-on-exec
// descriptor; nothing when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::filesystem::path& file);

}  // namespace platform
