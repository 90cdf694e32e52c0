#include "Platform/RunCommand.hpp"

#include "Platform/ProcessWithPipes.hpp"
#include "Platform/Unicode.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds for poll until the deadline, rounded up so that a wait never
// ends just before it.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left.count());
}

// The child's exit status, waiting for it; nothing when a signal ended it.
std::optional<int> reaped(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    // A status read from a child killed by a signal would say 0.
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

// Kills the child's whole process group (the leader is not yet reaped, so
// the group's ID cannot have been reused) and reaps the child.
void killGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    reaped(pid);
}

// The end of a command's output: as more comes, what lies before the last
// `kept` bytes is dropped.
struct OutputTail {
    std::size_t kept;
    std::string bytes;
    bool cut = false;

    void append(const char* data, std::size_t count) {
        bytes.append(data, count);
        if (bytes.size() > kept) {
            bytes.erase(0, bytes.size() - kept);
            cut = true;
        }
    }

    // The bytes as text. Where the start was dropped, the rest of a
    // character cut there (at most three continuation bytes) goes too,
    // rather than standing as a replacement character.
    std::string text() const {
        std::string_view rest = bytes;
        const auto continues = [&] { return (static_cast<unsigned char>(rest.front()) & 0xC0) == 0x80; };
        for (int left = 3; cut && left > 0 && !rest.empty() && continues(); --left) rest.remove_prefix(1);
        return repairedUTF8(rest);
    }
};

// Reads what the pipe has into the output; false once its end has come (or
// reading fails, which ends the output as well).
bool readAvailable(int pipe, OutputTail& output) {
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(pipe, buffer, sizeof buffer);
        if (count > 0) {
            output.append(buffer, static_cast<size_t>(count));
            return true;
        }
        if (count < 0 && errno == EINTR) continue;
        return false;
    }
}

enum class Waited { exited, outputEnded, timedOut };

// Gathers output from the pipe (while it is open) until the child exits
// (while a pidfd is given), the output ends (without one), or the deadline
// (also when poll fails: there is no waiting any more).
Waited gather(int pidfd, OwnedDescriptor& pipe, OutputTail& output, Clock::time_point deadline) {
    for (;;) {
        if (pidfd < 0 && !pipe) return Waited::outputEnded;
        pollfd watched[2] = {{pidfd, POLLIN, 0}, {pipe ? pipe.get() : -1, POLLIN, 0}};
        const int ready = ::poll(watched, 2, millisecondsUntil(deadline));
        if (ready < 0 && errno != EINTR) return Waited::timedOut;
        if (ready > 0 && watched[1].revents != 0 && !readAvailable(pipe.get(), output)) pipe.close();
        if (ready > 0 && watched[0].revents != 0) return Waited::exited;
        // A child that writes without end must not hold us past the deadline.
        if (Clock::now() >= deadline) return Waited::timedOut;
    }
}

}  // namespace

std::optional<CommandResult> runCommand(const std::string& executable, const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& environment,
                                        std::chrono::milliseconds patience, std::chrono::milliseconds outputGrace,
                                        std::size_t keptOutput, const std::vector<int>& passedDescriptors) {
    try {
        return runCommandOrThrow(executable, arguments, environment, patience, outputGrace, keptOutput,
                                 passedDescriptors);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

std::optional<CommandResult> runCommandOrThrow(const std::string& executable, const std::vector<std::string>& arguments,
                                               const std::vector<std::string>& environment,
                                               std::chrono::milliseconds patience,
                                               std::chrono::milliseconds outputGrace, std::size_t keptOutput,
                                               const std::vector<int>& passedDescriptors) {
    const Clock::time_point deadline = Clock::now() + patience;
    ProcessWithPipes child = startProcess(executable, arguments, environment,
                                          {.inputFromNullDevice = true,
                                           .errorsWithOutput = true,
                                           .ownSession = true,
                                           .passedDescriptors = passedDescriptors});

    OutputTail output{.kept = keptOutput, .bytes = {}};
    // Through syscall: Debian 12's <sys/pidfd.h> declares pidfd_open
    // without C linkage for C++.
    const OwnedDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
    // Without a way to watch it, the child is not left to run unwatched.
    if (!pidfd || gather(pidfd.get(), child.output, output, deadline) == Waited::timedOut) {
        killGroup(child.pid);
        return std::nullopt;
    }
    const std::optional<int> exitStatus = reaped(child.pid);
    // Whatever the child started may still hold the pipe: its output is
    // waited for a little longer only.
    gather(-1, child.output, output, Clock::now() + outputGrace);
    return CommandResult{exitStatus, output.text(), output.cut};
}

}  // namespace platform
