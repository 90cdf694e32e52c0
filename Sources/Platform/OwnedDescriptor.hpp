#pragma once

#include <string>

namespace platform {

// An open descriptor with one owner, closed when the owner lets it go.
class OwnedDescriptor {
public:
    OwnedDescriptor() = default;
    explicit OwnedDescriptor(int descriptor) : descriptor_(descriptor) {}
    OwnedDescriptor(OwnedDescriptor&& other) noexcept : descriptor_(other.release()) {}
    OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept;
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    ~OwnedDescriptor() { close(); }

    int get() const { return descriptor_; }
    explicit operator bool() const { return descriptor_ >= 0; }
    int release();
    // Closes it now; a failure to close is not reported, there is nothing
    // left to do with the descriptor either way.
    void close();

    // The path through which another program (CUPS, say) opens the very
    // file this descriptor has open: /proc/self/fd/N.
    std::string procPath() const;

private:
    int descriptor_ = -1;
};

}  // namespace platform
