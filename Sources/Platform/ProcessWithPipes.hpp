#pragma once

#include "Platform/OwnedDescriptor.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A child process whose standard input and output are pipes of ours.
struct ProcessWithPipes {
    pid_t pid = -1;
    OwnedDescriptor input;   // the writing end of the child's standard input, if a pipe
    OwnedDescriptor output;  // the reading end of the child's standard output
};

// The path that starts this very program again.
inline constexpr const char* runningExecutable = "/proc/self/exe";

// What a child gets besides its output pipe; the defaults are a child that
// talks with us over its standard input and output.
struct StartOptions {
    // Standard input from /dev/null rather than a pipe of ours (the
    // ProcessWithPipes then has no input).
    bool inputFromNullDevice = false;
    // Standard error on the output pipe too, rather than ours.
    bool errorsWithOutput = false;
    // A session and so a process group of its own, both with the child's
    // pid as ID: the child and whatever it starts can be killed together,
    // and none of them has a controlling terminal. In a group of its own
    // but in our session, an interactive shell started from an app that
    // has a terminal would stop itself (SIGTTIN) waiting to own it.
    bool ownSession = false;
    // Descriptors of ours that the child gets as its descriptors 3, 4, …
    // in this order.
    std::vector<int> passedDescriptors;
};

// Starts the executable with the arguments (after argv[0]) and exactly the
// given environment ("NAME=value" entries). Its standard input and output
// are new pipes, its standard error is ours, unless the options say
// otherwise. It starts with an empty signal mask and SIGPIPE and SIGXFSZ at
// their default actions, and inherits no other descriptor of ours: every one we open is
// close-on-exec, and any other (a library's) is closed in the child. Throws std::system_error when the child cannot be started
// (no such file, not executable, …).
ProcessWithPipes startProcess(const std::string& executable, const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment, const StartOptions& options = {});

// This process's environment with the variable set to the value, or removed
// when there is no value.
std::vector<std::string> environmentWith(std::string_view name, const std::optional<std::string>& value);

// Waits for the child with this pid, and only that one, to end.
void waitForExit(pid_t pid);

}  // namespace platform
