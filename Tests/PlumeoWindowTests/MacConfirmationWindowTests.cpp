/*
 * Checks how a window object runs its child process: what the child starts with, and which answer
 * is kept from its output. The tests write shell scripts into a temporary folder and pass their
 * paths as the executable; show() starts the child and comes back once it is done. Scripts leave
 * files named after their own path, which the tests read back to see how far the child came. Where
 * a test acts while the child is up, show() runs on a second thread or a SerialQueue and close()
 * comes from the test's thread. A window closed before it finished keeps std::nullopt as its
 * answer.
 */
#include "Platform/SerialQueue.hpp"
#include "PlumeoWindow/MacConfirmationWindow.hpp"
#include "PlumeoWindow/ServeOverStandardIO.hpp"
#include "PlumeoWindow/WindowLine.hpp"
#include "Support/EventDeadline.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace plumeo {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnvironment;
using testing_support::TemporaryFolder;

const std::vector<std::string> windowArguments{std::string(WindowLine::argument)};

// Window processes here are small shell scripts that play the part of the
// real window process: they get the same arguments, input and environment.
class MacConfirmationWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // As in the print program: a child that is gone only fails a write,
        // and so does a write past the file-size limit.
        std::signal(SIGPIPE, SIG_IGN);
        // An ignored signal stays ignored across fork and exec, so the signal test below depends
        // on these two settings: without them the child would start with the defaults even if
        // show() reset nothing.
        std::signal(SIGXFSZ, SIG_IGN);
    }

    // Inside the script $0 is the path returned here, so a script named "window" that writes to
    // "$0.ended" leaves what the test finds as file("window.ended").
    std::string script(const std::string& name, const std::string& body) {
        const std::filesystem::path file = folder.path() / name;
        testing_support::writeFile(file, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        return file;
    }

    std::filesystem::path file(const std::string& name) const { return folder.path() / name; }

    // A file that does not exist yet reads as an empty string, so a test can poll this before the
    // child has created it.
    std::string contents(const std::string& name) const {
        std::ifstream stream(file(name), std::ios::binary);
        std::stringstream bytes;
        bytes << stream.rdbuf();
        return bytes.str();
    }

    // Waits until the child has left a file, as a sign of where it stands.
    bool waitFor(const std::string& name, std::chrono::milliseconds limit = testing_support::eventDeadline) const {
        // True only says that the file exists; the child may still be writing to it.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (std::filesystem::exists(file(name))) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    MacConfirmationWindow window(const std::string& executable, const std::string& message = "Print “a.pdf”?",
                                 bool offersDontAskAgain = false) {
        return MacConfirmationWindow(message, offersDontAskAgain, windowArguments, executable);
    }

    // GoogleTest makes a new fixture object for each test, so script names such as "window" can be
    // used again without meeting files left by another test.
    TemporaryFolder folder;
};

struct ChildCase {
    // Becomes the last part of the test's name, so it must be unique and hold only letters and
    // digits.
    std::string name;
    std::string body;  // what the window process does
    WindowAnswer answer;
};

class WindowProcessAnswer : public MacConfirmationWindowTest, public ::testing::WithParamInterface<ChildCase> {};

TEST_P(WindowProcessAnswer, IsReadFromTheWholeOutputOfTheChild) {
    auto shown = window(script("window", GetParam().body));
    // Not asked yet is std::nullopt, which is distinct from WindowAnswer::declined.
    EXPECT_EQ(shown.answer(), std::nullopt);
    shown.show();
    EXPECT_EQ(shown.answer(), GetParam().answer);
}

// The output alone decides, not the exit status: a child killed after its line still prints. The
// pause in inTwoWrites lets a first read end at "pri", so the reader has to go on to the end of
// the output before it judges.
INSTANTIATE_TEST_SUITE_P(
    Children, WindowProcessAnswer,
    ::testing::Values(ChildCase{"print", "printf 'print\\n'", WindowAnswer::print},
                      ChildCase{"dontAskAgain", "printf \"print, don't ask again\\n\"",
                                WindowAnswer::printAndDontAskAgain},
                      ChildCase{"noLineFeed", "printf 'print'", WindowAnswer::declined},
                      ChildCase{"extraBytes", "printf 'print\\nyes\\n'", WindowAnswer::declined},
                      ChildCase{"inTwoWrites", "printf 'pri'; sleep 0.05; printf 'nt\\n'", WindowAnswer::print},
                      ChildCase{"nothing", "exit 0", WindowAnswer::declined},
                      ChildCase{"failed", "exit 3", WindowAnswer::declined},
                      ChildCase{"killedAfterAnswering", "printf 'print\\n'; kill -KILL $$", WindowAnswer::print},
                      ChildCase{"killedBeforeAnswering", "kill -KILL $$", WindowAnswer::declined}),
    [](const auto& info) { return info.param.name; });

TEST_F(MacConfirmationWindowTest, TheChildGetsTheFilesHandedDownAndNoOtherDescriptor) {
    testing_support::writeFile(file("module.so"), "held");
    const platform::OwnedDescriptor held(::open(file("module.so").c_str(), O_RDONLY | O_CLOEXEC));
    const platform::OwnedDescriptor other(::open(file("module.so").c_str(), O_RDONLY | O_CLOEXEC));
    // The printf runs only if both checks hold; otherwise the output is empty and the answer is
    // declined.
    const std::string script = this->script(
        "window", "[ \"$(cat /proc/self/fd/$HELD)\" = held ] && ! cat /proc/self/fd/$OTHER >/dev/null 2>&1 && printf 'print\\n'");
    // The first descriptor handed down is 3 in the child, whatever its number is here. OTHER
    // carries this process's own number for a file that was not handed down, so opening it in the
    // child has to fail.
    MacConfirmationWindow shown("Print?", false, windowArguments, script,
                                {.environment = {"HELD=3",
                                                 "OTHER=" + std::to_string(other.get())},
                                 .descriptors = {held.get()}});
    shown.show();
    EXPECT_EQ(shown.answer(), WindowAnswer::print);
}

TEST_F(MacConfirmationWindowTest, HandsTheQuestionOverUpToANulAndKeepsTheInputOpenWhileShowing) {
    const std::string message = "Print “Bericht ü.pdf”?\nPrinter: Büro\n2 pages";
    auto shown = window(script("window", "cat > \"$0.question\""), message);

    // show() blocks until the child ends, and this child's cat ends only when its input does, so
    // the test needs its own thread free to call close().
    std::thread queue([&] { shown.show(); });
    // The question and its NUL arrive while the child still waits for the
    // end of its input: it is up until the window is closed.
    const auto end = std::chrono::steady_clock::now() + testing_support::eventDeadline;
    // The one byte added is the NUL that ends the question.
    while (contents("window.question").size() < message.size() + 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    // The NUL is added as a counted string, since a plain "\0" literal would be taken as empty.
    EXPECT_EQ(contents("window.question"), message + std::string(1, '\0'));
    EXPECT_EQ(shown.answer(), std::nullopt);

    shown.close();
    // The thread uses the window by reference, so it must be joined before the window goes out of
    // scope.
    queue.join();
    EXPECT_EQ(shown.answer(), std::nullopt);
}

TEST_F(MacConfirmationWindowTest, ClosingWhileShowingEndsTheChildAtOnceAndKeepsNoAnswer) {
    // The first marker comes after the printf, so a complete answer has already been written when
    // the test closes the window, and it must still be dropped. The second marker comes after cat,
    // so it shows that the child saw its input end and ran on to its own end.
    auto shown = window(script("window", "printf 'print\\n'; : > \"$0.answered\"; cat > /dev/null; : > \"$0.ended\""));

    std::thread queue([&] { shown.show(); });
    ASSERT_TRUE(waitFor("window.answered"));
    const auto closed = std::chrono::steady_clock::now();
    shown.close();
    queue.join();

    EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s);
    EXPECT_TRUE(std::filesystem::exists(file("window.ended")));
    EXPECT_EQ(shown.answer(), std::nullopt);
}

TEST_F(MacConfirmationWindowTest, ClosedBeforeItsTurnNeverStartsAProcess) {
    auto shown = window(script("window", ": > \"$0.started\"; printf 'print\\n'"));
    shown.close();
    shown.show();
    EXPECT_FALSE(std::filesystem::exists(file("window.started")));
    EXPECT_EQ(shown.answer(), std::nullopt);
    // Closing a second time must be harmless and change nothing.
    shown.close();
    EXPECT_EQ(shown.answer(), std::nullopt);
}

TEST_F(MacConfirmationWindowTest, AnAnswerStaysWhenClosedAfterwards) {
    auto shown = window(script("window", "printf 'print\\n'"));
    shown.show();
    shown.close();
    EXPECT_EQ(shown.answer(), WindowAnswer::print);
}

TEST_F(MacConfirmationWindowTest, AChildThatCannotBeStartedDeclines) {
    const std::string notExecutable = file("plain");
    // Written without the execute permission that script() adds. Its body would answer print if
    // anything ran it, so a declined answer also shows that it was not run.
    testing_support::writeFile(notExecutable, "#!/bin/sh\nprintf 'print\\n'\n");
    for (const std::string& executable : {file("missing").string(), notExecutable, folder.path().string()}) {
        SCOPED_TRACE(executable);
        auto shown = window(executable);
        shown.show();
        EXPECT_EQ(shown.answer(), WindowAnswer::declined);
    }
}

TEST_F(MacConfirmationWindowTest, TheChildIsStartedWithTheWindowArguments) {
    // The bar after each argument shows where it ends, so the expected text stands for a single
    // argument.
    auto shown = window(script("window", "printf '%s|' \"$@\" > \"$0.arguments\""));
    shown.show();
    EXPECT_EQ(contents("window.arguments"), "confirmation-window|");
}

struct OfferCase {
    bool offered;
    std::optional<std::string> ours;  // the variable in this process
    // std::nullopt means that the variable must be absent from the child's environment, not merely
    // empty.
    std::optional<std::string> child;
};

class DontAskAgainVariable : public MacConfirmationWindowTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(DontAskAgainVariable, ReachesTheChildAsOneExactlyWhenOffered) {
    const std::string name(WindowLine::offersDontAskAgainVariable);
    ScopedEnvironment ours(name, GetParam().ours);
    ScopedEnvironment other("PLUMEO_TEST_OTHER_VARIABLE", "kept");
    // The environ file holds the entries the shell was started with, each ended by a NUL; tr turns
    // these into line feeds.
    auto shown = window(script("window", "tr '\\0' '\\n' < /proc/$$/environ > \"$0.environment\""), "Print?", GetParam().offered);
    shown.show();

    // The line feed in front lets the first entry match "\nNAME=" like the others, and keeps a
    // longer name with the same ending from matching.
    const std::string environment = "\n" + contents("window.environment");
    EXPECT_NE(environment.find("\nPLUMEO_TEST_OTHER_VARIABLE=kept\n"), std::string::npos);
    const size_t entry = environment.find("\n" + name + "=");
    if (GetParam().child) {
        EXPECT_NE(environment.find("\n" + name + "=" + *GetParam().child + "\n"), std::string::npos);
        // With "0" set here and the checkbox offered, the child must find "1" in place of the old
        // entry, not beside it.
        EXPECT_EQ(environment.find("\n" + name + "=", entry + 1), std::string::npos) << "set twice";
    } else {
        EXPECT_EQ(entry, std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Offers, DontAskAgainVariable,
                         ::testing::Values(OfferCase{true, std::nullopt, "1"}, OfferCase{true, "0", "1"},
                                           OfferCase{false, std::nullopt, std::nullopt},
                                           OfferCase{false, "1", std::nullopt}));

TEST_F(MacConfirmationWindowTest, TheChildGetsNoDescriptorOfOursButItsPipes) {
    // Descriptors of ours that are open while the window starts: another
    // window's pipe and a file such as the print log's lock.
    testing_support::Pipe otherWindow;
    const int lock = ::open(file("lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    struct stat otherPipe {};
    ASSERT_EQ(::fstat(otherWindow.reading, &otherPipe), 0);
    // The link in /proc for a pipe's descriptor reads "pipe:[inode]", so the inode from fstat
    // gives the text to look for in the child's list.
    const std::string otherPipeName = "pipe:[" + std::to_string(otherPipe.st_ino) + "]";

    auto shown = window(script("window",
                               "find /proc/$$/fd -mindepth 1 -printf '%f %l\\n' > \"$0.fds\"; "
                               "printf 'print\\n'"));
    shown.show();
    ::close(lock);

    // (The test program may hold descriptors of whoever started it; those
    // are not ours to close.)
    std::istringstream lines(contents("window.fds"));
    std::map<std::string, std::string> targets;
    std::string descriptor, target;
    while (lines >> descriptor >> target) targets[descriptor] = target;
    // Both keys must be there before the loop: targets["0"] would otherwise insert an entry into
    // the map while it is being walked.
    ASSERT_TRUE(targets.contains("0") && targets.contains("1")) << contents("window.fds");
    for (const auto& [descriptor, target] : targets) {
        EXPECT_NE(target, file("lock").string()) << "descriptor " << descriptor;
        EXPECT_NE(target, otherPipeName) << "descriptor " << descriptor;
        if (descriptor == "0" || descriptor == "1") continue;
        // The window's own pipes reach it once each, as its input and output.
        EXPECT_NE(target, targets["0"]) << "descriptor " << descriptor;
        EXPECT_NE(target, targets["1"]) << "descriptor " << descriptor;
    }
    EXPECT_EQ(shown.answer(), WindowAnswer::print);
}

TEST_F(MacConfirmationWindowTest, TheChildStartsWithNoBlockedSignalAndBrokenPipeAtItsDefault) {
    // Blocked here (and inherited by threads made now): the child must not
    // start with it blocked. SIGPIPE and SIGXFSZ are ignored here (SetUp):
    // the child must not start with them ignored.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t before;
    // The mask must be set before the thread is made, because a new thread copies its creator's
    // mask; show() then runs with SIGUSR1 blocked.
    pthread_sigmask(SIG_BLOCK, &usr1, &before);
    // The script becomes grep, so that what is read is what the window
    // process started with, not a mask the shell sets while it waits.
    auto shown = window(script("window", "exec grep -E '^Sig(Blk|Ign):' /proc/self/status > \"$0.signals\""));
    std::thread queue([&] { shown.show(); });
    queue.join();
    // The mask belongs to the thread that runs the later tests too, so it is put back.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    const std::string signals = contents("window.signals");
    EXPECT_NE(signals.find("SigBlk:\t0000000000000000"), std::string::npos) << signals;
    // SIGPIPE is signal 13: bit 12 of the ignored set.
    const size_t ignored = signals.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos);
    // The label "SigIgn:" and its tab take 8 characters; the 16 hexadecimal digits after them are
    // the mask, in which signal n is bit n - 1.
    const unsigned long long mask = std::stoull(signals.substr(ignored + 8, 16), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << signals;
    EXPECT_EQ(mask & (1ull << (SIGXFSZ - 1)), 0u) << signals;
}

TEST_F(MacConfirmationWindowTest, WindowsOnOneQueueAreShownOneAfterTheOtherInOrder) {
    // Each child notes when it starts and ends; the first stays up a while.
    const std::string log = file("shown");
    // If both children ran at the same time, the pause would let second-start into the log before
    // first-end.
    const std::string first = script("first", "echo first-start >> '" + log + "'; sleep 0.3; echo first-end >> '" +
                                                  log + "'; printf 'print\\n'");
    const std::string second =
        script("second", "echo second-start >> '" + log + "'; echo second-end >> '" + log + "'; printf 'print\\n'");

    std::shared_ptr<ConfirmationWindow> a, b;
    {
        // The inner scope destroys the queue, which waits for both windows, so the checks after it
        // need no polling; a and b are declared outside to outlive it.
        platform::SerialQueue queue("windows");
        a = openWindowsOn(queue, windowArguments, first)("First?", false);
        b = openWindowsOn(queue, windowArguments, second)("Second?", false);
        // Opening gives the window back before it is shown.
        EXPECT_EQ(b->answer(), std::nullopt);
    }  // the queue runs what it holds before it goes

    EXPECT_EQ(contents("shown"), "first-start\nfirst-end\nsecond-start\nsecond-end\n");
    EXPECT_EQ(a->answer(), WindowAnswer::print);
    EXPECT_EQ(b->answer(), WindowAnswer::print);
}

TEST_F(MacConfirmationWindowTest, ClosingAQueuedWindowSkipsItWhileTheOneBeforeIsUp) {
    const std::string first = script("first", ": > \"$0.up\"; cat > /dev/null");
    const std::string second = script("second", ": > \"$0.started\"; printf 'print\\n'");

    platform::SerialQueue queue("windows");
    auto a = openWindowsOn(queue, windowArguments, first)("First?", false);
    auto b = openWindowsOn(queue, windowArguments, second)("Second?", false);
    ASSERT_TRUE(waitFor("first.up"));
    // The second window is closed while the first still holds the queue. In the other order,
    // closing the first could let the queue start the second before its own close() came.
    b->close();
    a->close();
    // The third window is queued behind the second, so once it has an answer the queue has passed
    // the second, and a missing second.started is final.
    auto c = openWindowsOn(queue, windowArguments, script("third", "printf 'print\\n'"))("Third?", false);
    const auto end = std::chrono::steady_clock::now() + testing_support::eventDeadline;
    while (!c->answer() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);

    EXPECT_EQ(c->answer(), WindowAnswer::print);
    EXPECT_FALSE(std::filesystem::exists(file("second.started")));
    EXPECT_EQ(a->answer(), std::nullopt);
    EXPECT_EQ(b->answer(), std::nullopt);
}

}  // namespace
}  // namespace plumeo
