#include "Platform/OwnedDescriptor.hpp"

#include <unistd.h>

namespace platform {

OwnedDescriptor& OwnedDescriptor::operator=(OwnedDescriptor&& other) noexcept {
    if (this != &other) {
        close();
        descriptor_ = other.release();
    }
    return *this;
}

int OwnedDescriptor::release() {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
}

void OwnedDescriptor::close() {
    // Not repeated on EINTR: on Linux the descriptor is gone either way.
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

std::string OwnedDescriptor::procPath() const { return "/proc/self/fd/" + std::to_string(descriptor_); }

}  // namespace platform
