#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// How a command that ran to its end ended.
struct CommandResult {
    // The exit status; nothing when a signal ended it.
    std::optional<int> exitStatus;
    // Its standard output and standard error together, as they came,
    // decoded as UTF-8 with ill-formed sequences replaced: only their end,
    // when there was more than was to be kept (a character cut at the start
    // of what was kept is left out).
    std::string output;
    // Whether the start of the output was left out.
    bool outputCut = false;

    bool succeeded() const { return exitStatus == 0; }
};

// Runs the executable with the arguments (after argv[0]) and exactly the
// given environment: standard input from /dev/null, standard output and
// error on one pipe, in a process group (and session) of its own, away from
// any terminal. Waits for it at most `patience` (on the monotonic clock),
// then at most `outputGrace` more for the rest of its output (a grandchild
// may hold the pipe open). Nothing when it could not be started or did not
// end in time; then its whole process group has been killed and the child
// reaped. Of the output only the last `keptOutput` bytes are kept, so that
// a command that writes without end costs no more memory than that; the
// rest is read and dropped, so that the command never waits on a full pipe.
// The passed descriptors are the child's descriptors 3, 4, … in order.
std::optional<CommandResult> runCommand(const std::string& executable, const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& environment,
                                        std::chrono::milliseconds patience,
                                        std::chrono::milliseconds outputGrace = std::chrono::seconds(1),
                                        std::size_t keptOutput = 64 * 1024,
                                        const std::vector<int>& passedDescriptors = {});

// The same, but a command that cannot be started throws std::system_error
// with the cause (posix_spawn's, which includes an exec that fails in the
// child: no such file, not executable, …), so that the caller can tell it
// from one that did not end in time.
std::optional<CommandResult> runCommandOrThrow(const std::string& executable, const std::vector<std::string>& arguments,
                                               const std::vector<std::string>& environment,
                                               std::chrono::milliseconds patience,
                                               std::chrono::milliseconds outputGrace, std::size_t keptOutput,
                                               const std::vector<int>& passedDescriptors);

}  // namespace platform
