#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

private:
    int descriptor_ = -1;
};

// A child process whose standard input and output are pipes of ours.
struct ProcessWithPipes {
    pid_t pid = -1;
    OwnedDescriptor input;   // the writing end of the child's standard input
    OwnedDescriptor output;  // the reading end of the child's standard output
};

// The path that starts this very program again.
inline constexpr const char* runningExecutable = "/proc/self/exe";

// Starts the executable with the arguments (after argv[0]) and exactly the
// given environment ("NAME=value" entries). Its standard input and output
// are new pipes, its standard error is ours. It starts with an empty signal
// mask and SIGPIPE at its default action, and inherits no other descriptor
// of ours: every one we open is close-on-exec. Throws std::system_error when
// the child cannot be started (no such file, not executable, …).
ProcessWithPipes startProcess(const std::string& executable, const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment);

// This process's environment with the variable set to the value, or removed
// when there is no value.
std::vector<std::string> environmentWith(std::string_view name, const std::optional<std::string>& value);

// Waits for the child with this pid, and only that one, to end.
void waitForExit(pid_t pid);

}  // namespace platform
