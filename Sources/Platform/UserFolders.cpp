#include "Platform/UserFolders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace platform {

namespace {

std::filesystem::path absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    return std::filesystem::path(value);
}

std::filesystem::path passwdHome() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        throw std::runtime_error("The user's home folder cannot be found.");
    }
    return std::filesystem::path(found->pw_dir);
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

}  // namespace platform
