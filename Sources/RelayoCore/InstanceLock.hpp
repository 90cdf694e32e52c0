#pragma once

#include <filesystem>

namespace relayo {

// An exclusive lock on a file, held for as long as the object lives. It is
// a whole-file flock lock, so the kernel releases it when the process ends,
// however it ends.
class InstanceLock {
public:
    struct Failure {
        enum class Kind { unavailable, heldByAnotherCopy };
        Kind kind;
        int errorNumber = 0;  // the POSIX error of the failing step, for unavailable

        friend bool operator==(const Failure&, const Failure&) = default;
    };

    // Takes the lock without waiting, or throws a Failure. The file must be
    // a regular one, reached without a link at its last component.
    explicit InstanceLock(const std::filesystem::path& file);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    int descriptor() const { return descriptor_; }

private:
    int descriptor_;
};

}  // namespace relayo
