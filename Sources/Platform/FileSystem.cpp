#include "Platform/FileSystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

void createFolders(const std::filesystem::path& folder, mode_t mode) {
    if (folder.empty()) return;
    if (::mkdir(folder.c_str(), mode) == 0) return;
    if (errno == EEXIST) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return;
        throw std::system_error(ENOTDIR, std::generic_category(), folder.string());
    }
    if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), folder.string());
    const auto parent = folder.parent_path();
    if (parent == folder) throw std::system_error(ENOENT, std::generic_category(), folder.string());
    createFolders(parent, mode);
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), folder.string());
    }
}

std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return std::nullopt;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return std::nullopt;
    }
    std::string contents;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count > 0) {
            contents.append(buffer, static_cast<size_t>(count));
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(descriptor);
            return std::nullopt;
        }
    }
    ::close(descriptor);
    return contents;
}

}  // namespace platform
