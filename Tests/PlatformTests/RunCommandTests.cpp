#include "Platform/RunCommand.hpp"

#include "Platform/FileSystem.hpp"
#include "Support/TestSupport.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sstream>
#include <string>

using namespace std::chrono_literals;
using platform::CommandResult;
using platform::runCommand;
using testing_support::TemporaryFolder;
using testing_support::processEnds;
using testing_support::writeScript;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> plainEnvironment{"PATH=/usr/bin:/bin"};

// Small shell scripts standing in for a command, in a folder of their own.
class RunCommandTest : public testing::Test {
protected:
    TemporaryFolder folder;

    // The script runs in the folder, where it may leave files.
    std::string script(const std::string& body) {
        const fs::path file = folder.path() / "command";
        writeScript(file, "cd '" + folder.path().string() + "'\n" + body);
        return file;
    }

    std::optional<CommandResult> run(const std::string& body, std::chrono::milliseconds patience = 30s,
                                     std::chrono::milliseconds outputGrace = 1s) {
        return runCommand(script(body), {}, plainEnvironment, patience, outputGrace);
    }

    // A pid that the script wrote into the file.
    pid_t pidIn(const std::string& name) {
        const std::optional<std::string> text = platform::readWholeFile(folder.path() / name);
        if (!text || text->empty()) {
            ADD_FAILURE() << "the script wrote no " << name;
            return -1;
        }
        return static_cast<pid_t>(std::stol(*text));
    }
};

TEST_F(RunCommandTest, GathersOutputAndErrorsInTheOrderTheyCame) {
    const auto result = run("echo one; echo two >&2; echo three; echo four >&2");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitStatus, 0);
    EXPECT_TRUE(result->succeeded());
    EXPECT_EQ(result->output, "one\ntwo\nthree\nfour\n");
}

TEST_F(RunCommandTest, ArgumentsArePassedAsTheyAre) {
    const auto result = runCommand(script("for argument; do echo \"[$argument]\"; done"),
                                   {"two words", "", "*", "$HOME"}, plainEnvironment, 30s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "[two words]\n[]\n[*]\n[$HOME]\n");
}

TEST_F(RunCommandTest, StandardInputIsTheNullDevice) {
    // A command that reads its input ends at once rather than waiting for it.
    const auto result = run("readlink /proc/$$/fd/0; cat; echo read");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "/dev/null\nread\n");
}

TEST_F(RunCommandTest, OutputThatIsNotUTF8IsRepaired) {
    const auto result = run("printf 'a\\377b'");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "a\uFFFDb");
}

TEST_F(RunCommandTest, PassedDescriptorsComeInOrderAndNoOtherIsInherited) {
    testing_support::writeFile(folder.path() / "first", "first");
    testing_support::writeFile(folder.path() / "second", "second");
    const platform::OwnedDescriptor first = platform::openRegularFileForReading(folder.path() / "first");
    const platform::OwnedDescriptor second = platform::openRegularFileForReading(folder.path() / "second");
    // One that a library might leave open across exec, far above those the
    // shell opens for itself.
    const platform::OwnedDescriptor inheritable(::fcntl(first.get(), F_DUPFD, 100));
    ASSERT_TRUE(inheritable);

    const std::string inherited = "/proc/$$/fd/" + std::to_string(inheritable.get());
    const auto result = runCommand(script("cat <&3; cat <&4; [ -e " + inherited + " ] && echo inherited; echo"), {},
                                   plainEnvironment, 30s, 1s, 64 * 1024, {second.get(), first.get()});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "secondfirst\n");
}

TEST_F(RunCommandTest, TheExitStatusIsPassedThrough) {
    for (const int status : {0, 1, 3, 255}) {
        const auto result = run("echo said; exit " + std::to_string(status));
        ASSERT_TRUE(result) << status;
        EXPECT_EQ(result->exitStatus, status);
        EXPECT_EQ(result->succeeded(), status == 0) << status;
        EXPECT_EQ(result->output, "said\n");
    }
}

// A status read as an exit status from a child that a signal ended says 0:
// a command killed by the OOM killer, or crashing, must not succeed.
TEST_F(RunCommandTest, ACommandEndedByASignalHasNoExitStatus) {
    for (const char* signal : {"KILL", "TERM", "SEGV"}) {
        const auto result = run(std::string("echo before; kill -") + signal + " $$; echo after");
        ASSERT_TRUE(result) << signal;
        EXPECT_EQ(result->exitStatus, std::nullopt) << signal;
        EXPECT_FALSE(result->succeeded()) << signal;
        EXPECT_EQ(result->output, "before\n") << signal;
    }
}

TEST_F(RunCommandTest, ACommandThatHangsIsKilledWithEverythingItStartedAndReaped) {
    const auto result = run(
        "echo $$ > child.pid\n"
        "sleep 1000 &\n"
        "echo $! > grandchild.pid\n"
        "echo waiting\n"
        "wait\n",
        500ms);
    EXPECT_FALSE(result.has_value());

    const pid_t child = pidIn("child.pid");
    ASSERT_GT(child, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), -1) << "the child was not reaped";
    EXPECT_EQ(errno, ECHILD);

    const pid_t grandchild = pidIn("grandchild.pid");
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(processEnds(grandchild, 10s)) << "what the command started still runs";
}

TEST_F(RunCommandTest, ACommandThatWritesWithoutEndIsStillStoppedAtItsTime) {
    const auto result = run("echo $$ > child.pid; exec yes", 300ms);
    EXPECT_FALSE(result.has_value());
    int status = 0;
    EXPECT_EQ(::waitpid(pidIn("child.pid"), &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(RunCommandTest, OutputAfterTheExitIsGatheredUntilItEnds) {
    const auto result = run("echo first; (sleep 0.1; echo later) & exit 4", 30s, 30s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitStatus, 4);
    EXPECT_EQ(result->output, "first\nlater\n");
}

TEST_F(RunCommandTest, AGrandchildHoldingTheOutputOpenIsWaitedForOnlyTheGrace) {
    const auto result = run(
        "echo first\n"
        "sleep 1000 &\n"
        "echo $! > grandchild.pid\n"
        "echo last\n",
        30s, 200ms);
    const pid_t grandchild = pidIn("grandchild.pid");
    if (grandchild > 0) ::kill(grandchild, SIGKILL);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitStatus, 0);
    EXPECT_EQ(result->output, "first\nlast\n");
}

// A command that writes hundreds of megabytes before it fails costs no
// more than the kept end of its output, which holds its last words; it is
// never left waiting on a full pipe.
TEST_F(RunCommandTest, OnlyTheEndOfALongOutputIsKept) {
    constexpr std::size_t kept = 64 * 1024;
    const auto result = run("head -c 200M /dev/zero; echo; echo last words; exit 3", 24h, 24h);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitStatus, 3);
    EXPECT_TRUE(result->outputCut);
    ASSERT_LE(result->output.size(), kept);
    EXPECT_EQ(result->output, std::string(kept - 12, '\0') + "\nlast words\n");
}

// Where the kept end begins inside a character, the character is left out
// whole rather than replaced.
TEST_F(RunCommandTest, TheKeptEndStartsAtACharacter) {
    const auto result = runCommand(script("yes \u00e9 | tr -d '\\n' | head -c 200000; printf '\\nend\\n'"), {},
                                   plainEnvironment, 24h, 24h, 1000);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->outputCut);
    std::string expected;
    for (int character = 0; character < 497; ++character) expected += "\u00e9";
    EXPECT_EQ(result->output, expected + "\nend\n");
}

TEST_F(RunCommandTest, ShortOutputIsKeptWhole) {
    const auto result = runCommand(script("printf 'one\\ntwo\\n'"), {}, plainEnvironment, 30s, 1s, 8);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->outputCut);
    EXPECT_EQ(result->output, "one\ntwo\n");
}

TEST_F(RunCommandTest, ACommandThatCannotStartGivesNothing) {
    EXPECT_FALSE(runCommand(folder.path() / "missing", {}, plainEnvironment, 30s).has_value());
    const fs::path notExecutable = folder.path() / "not-executable";
    testing_support::writeFile(notExecutable, "#!/bin/sh\necho ran\n");
    EXPECT_FALSE(runCommand(notExecutable, {}, plainEnvironment, 30s).has_value());
    EXPECT_FALSE(runCommand(folder.path(), {}, plainEnvironment, 30s).has_value());
}

TEST_F(RunCommandTest, TheCommandGetsExactlyTheEnvironmentGiven) {
    const testing_support::ScopedEnvironment ours("PLUMEO_ONLY_OURS", "1");
    const auto result = runCommand("/usr/bin/env", {}, {"ONE=1", "TWO=two words", "EMPTY="}, 30s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, "ONE=1\nTWO=two words\nEMPTY=\n");
}

TEST_F(RunCommandTest, TheCommandRunsInAProcessGroupOfItsOwn) {
    const auto result = run("ps -o pgid= -p $$; echo $$");
    ASSERT_TRUE(result);
    std::string pgid, pid;
    std::istringstream(result->output) >> pgid >> pid;
    EXPECT_EQ(pgid, pid);
    EXPECT_NE(pgid, std::to_string(::getpgrp()));
}

// An app started from a terminal window has that terminal. An interactive
// shell (how the login shell is asked for its search path) in a process
// group of its own on it would stop itself, waiting to own the terminal,
// until its time ran out.
TEST_F(RunCommandTest, AnInteractiveShellRunsWhenTheCallerHasATerminal) {
    const std::string shell = script("exec /bin/bash --norc -ic 'echo reached'");
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        // A session whose controlling terminal is a new pseudo-terminal.
        int code = 2;
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (::setsid() >= 0 && master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 &&
            ::open(::ptsname(master), O_RDWR) >= 0 && ::tcgetpgrp(master) == ::getpgrp()) {
            const auto result = runCommand(shell, {}, {"PATH=/usr/bin:/bin", "HOME=" + folder.path().string()}, 10s);
            code = result && result->succeeded() && result->output.ends_with("reached\n") ? 0 : 1;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(caller, &status, 0), caller);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "no terminal could be made";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the shell did not finish";
}

}  // namespace
