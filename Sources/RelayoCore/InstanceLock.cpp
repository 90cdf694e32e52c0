#include "RelayoCore/InstanceLock.hpp"

#include "Platform/FileSystem.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace relayo {

InstanceLock::InstanceLock(const std::filesystem::path& file) {
    try {
        platform::createFolders(file.parent_path());
    } catch (const std::exception&) {
        // The open below reports why the folder is not usable.
    }
    // Never through a link, and only a regular file: the print program
    // tests the lock opening the file that way, so a lock taken on anything
    // else would be one it never sees.
    try {
        descriptor_ = platform::openRegularFileForWriting(file, O_RDWR, 0600).release();
    } catch (const std::system_error& error) {
        throw Failure{Failure::Kind::unavailable, error.code().value()};
    }
    if (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(descriptor_);
        if (error == EWOULDBLOCK) throw Failure{Failure::Kind::heldByAnotherCopy, 0};
        throw Failure{Failure::Kind::unavailable, error};
    }
}

InstanceLock::~InstanceLock() { ::close(descriptor_); }

}  // namespace relayo
