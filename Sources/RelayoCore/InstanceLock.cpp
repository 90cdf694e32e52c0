#include "RelayoCore/InstanceLock.hpp"

#include "Platform/FileSystem.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace relayo {

InstanceLock::InstanceLock(const std::filesystem::path& file) {
    try {
        platform::createFolders(file.parent_path());
    } catch (const std::exception&) {
        // The open below reports why the folder is not usable.
    }
    descriptor_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor_ < 0) throw Failure{Failure::Kind::unavailable, errno};
    if (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(descriptor_);
        if (error == EWOULDBLOCK) throw Failure{Failure::Kind::heldByAnotherCopy, 0};
        throw Failure{Failure::Kind::unavailable, error};
    }
}

InstanceLock::~InstanceLock() { ::close(descriptor_); }

}  // namespace relayo
