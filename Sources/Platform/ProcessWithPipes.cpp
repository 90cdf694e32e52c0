/*
 * Starts a child process with posix_spawn and connects it to this one by pipes. startProcess makes
 * the pipes, records in a SpawnSetup what the child is to do with its signals and descriptors,
 * spawns it, then closes the ends that belong to the child. A step that fails on the way throws
 * std::system_error. The caller can build the environment with environmentWith beforehand and has
 * to reap the returned pid afterwards, for which waitForExit serves.
 */
#include "Platform/ProcessWithPipes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

extern char** environ;

namespace platform {

namespace {

struct Pipe {
    OwnedDescriptor reading;
    OwnedDescriptor writing;
};

Pipe makePipe() {
    int ends[2];
    // Close-on-exec is set as the pipe is made, so that a child started by another thread at the
    // same moment cannot inherit an end and hold the pipe open.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    return {OwnedDescriptor(ends[0]), OwnedDescriptor(ends[1])};
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;

    SpawnSetup() {
        if (const int error = posix_spawnattr_init(&attributes); error != 0)
            throw std::system_error(error, std::generic_category(), "posix_spawnattr_init");
        if (const int error = posix_spawn_file_actions_init(&actions); error != 0) {
            // The destructor does not run for an object whose constructor throws, so the
            // attributes that were already set up are released here.
            posix_spawnattr_destroy(&attributes);
            throw std::system_error(error, std::generic_category(), "posix_spawn_file_actions_init");
        }
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The posix_spawn family returns its error number rather than setting errno, so the returned value
// is what gets thrown.
void check(int error, const char* what) {
    if (error != 0) throw std::system_error(error, std::generic_category(), what);
}

// The pointers lead into the strings themselves, so the vector must outlive them and stay
// unchanged until the spawn is done. The null at the end is how argv and envp mark their length.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& string : strings) pointers.push_back(string.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

ProcessWithPipes startProcess(const std::string& executable, const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment, const StartOptions& options) {
    std::optional<Pipe> input;
    if (!options.inputFromNullDevice) input = makePipe();
    Pipe output = makePipe();

    SpawnSetup setup;
    // The child must not inherit a blocked signal or our ignored SIGPIPE
    // and SIGXFSZ.
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t ignoredHere;
    sigemptyset(&ignoredHere);
    sigaddset(&ignoredHere, SIGPIPE);
    sigaddset(&ignoredHere, SIGXFSZ);
    check(posix_spawnattr_setsigmask(&setup.attributes, &noSignals), "posix_spawnattr_setsigmask");
    check(posix_spawnattr_setsigdefault(&setup.attributes, &ignoredHere), "posix_spawnattr_setsigdefault");
    // The mask and the default signals set above take effect only with these flags.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.ownSession) flags |= POSIX_SPAWN_SETSID;
    check(posix_spawnattr_setflags(&setup.attributes, flags), "posix_spawnattr_setflags");
    // dup2 gives the child its ends without close-on-exec; every other
    // descriptor of ours, these pipes' originals included, closes at exec.
    if (input) {
        check(posix_spawn_file_actions_adddup2(&setup.actions, input->reading.get(), STDIN_FILENO),
              "posix_spawn_file_actions_adddup2");
    } else {
        check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
              "posix_spawn_file_actions_addopen");
    }
    check(posix_spawn_file_actions_adddup2(&setup.actions, output.writing.get(), STDOUT_FILENO),
          "posix_spawn_file_actions_adddup2");
    if (options.errorsWithOutput) {
        check(posix_spawn_file_actions_adddup2(&setup.actions, output.writing.get(), STDERR_FILENO),
              "posix_spawn_file_actions_adddup2");
    }

    // Each passed descriptor goes first to a number above those it is given
    // as, so that putting one in its place never closes another.
    std::vector<OwnedDescriptor> passed;
    // With two descriptors passed this is 5, so the duplicates are 5 or higher and the targets are
    // 3 and 4. Were {4, 3} passed directly, putting 4 in place as 3 would overwrite the old 3
    // before it was copied to 4.
    const int firstAfterPassed = STDERR_FILENO + 1 + static_cast<int>(options.passedDescriptors.size());
    for (const int descriptor : options.passedDescriptors) {
        passed.emplace_back(::fcntl(descriptor, F_DUPFD_CLOEXEC, firstAfterPassed));
        if (!passed.back()) throw std::system_error(errno, std::generic_category(), "fcntl");
    }
    // The actions run in the order they were added. These come after those for standard input,
    // output and error, because a pipe end may itself be number 3 or 4 and is replaced here.
    for (std::size_t index = 0; index < passed.size(); ++index) {
        check(posix_spawn_file_actions_adddup2(&setup.actions, passed[index].get(),
                                               STDERR_FILENO + 1 + static_cast<int>(index)),
              "posix_spawn_file_actions_adddup2");
    }
    // Has to be the last action: it also closes the duplicates and pipe ends the earlier ones copy
    // from. With nothing passed it closes from 3 up.
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, firstAfterPassed),
          "posix_spawn_file_actions_addclosefrom_np");

    std::vector<std::string> argumentStrings{executable};
    argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environmentStrings = environment;
    const std::vector<char*> argv = pointersTo(argumentStrings);
    const std::vector<char*> envp = pointersTo(environmentStrings);

    pid_t pid = -1;
    // The path is used as given, with no search through PATH, and becomes the text of the error.
    check(posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data()),
          executable.c_str());

    // Our copies of the child's ends go now, so that the child's exit ends
    // its output for us and our close ends its input.
    output.writing.close();
    if (!input) return {pid, OwnedDescriptor(), std::move(output.reading)};
    input->reading.close();
    return {pid, std::move(input->writing), std::move(output.reading)};
}

std::vector<std::string> environmentWith(std::string_view name, const std::optional<std::string>& value) {
    std::vector<std::string> environment;
    const std::string prefix = std::string(name) + "=";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        // The prefix includes the equals sign, so replacing PATH leaves PATHS=x alone. Every entry
        // of that name is dropped, so the new one appended below is the only one.
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) environment.emplace_back(*entry);
    }
    if (value) environment.push_back(prefix + *value);
    return environment;
}

void waitForExit(pid_t pid) {
    int status = 0;
    // Only an interrupted wait is repeated; any other error, such as no such child, ends the loop
    // too.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace platform
