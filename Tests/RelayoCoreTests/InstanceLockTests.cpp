/*
 * Checks that a lock file admits one holder at a time, within one process and between processes,
 * and that the lock ends with its holder. Tests take the lock, then try it again through a second
 * InstanceLock or from a forked child.
 */
#include "RelayoCore/InstanceLock.hpp"

#include "Support/TestSupport.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using relayo::InstanceLock;
using testing_support::TemporaryFolder;

namespace {

// Should the lock be taken after all, it is released at the end of the try block and the test is
// marked as failed.
InstanceLock::Failure failureOf(const std::filesystem::path& file) {
    try {
        InstanceLock lock(file);
    } catch (const InstanceLock::Failure& failure) {
        return failure;
    }
    ADD_FAILURE() << "the lock was taken";
    return {};
}

// Whether another process can take a shared lock on the file right now.
bool sharedLockIsFree(const std::filesystem::path& file) {
    // The child opens the file itself, because flock belongs to the open file and an inherited
    // descriptor would share the lock. It leaves by _exit, so it never runs the rest of the tests.
    const pid_t child = ::fork();
    if (child == 0) {
        const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ::_exit(descriptor >= 0 && ::flock(descriptor, LOCK_SH | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(InstanceLock, OneHolderAtATimeEvenInOneProcess) {
    TemporaryFolder folder;
    const auto file = folder.path() / "menu-bar-app.lock";
    {
        InstanceLock first(file);
        EXPECT_EQ(failureOf(file), (InstanceLock::Failure{InstanceLock::Failure::Kind::heldByAnotherCopy, 0}));
        EXPECT_FALSE(sharedLockIsFree(file));
        // Without this flag a program started by exec would inherit the descriptor and could keep
        // the lock after its holder ended.
        EXPECT_NE(::fcntl(first.descriptor(), F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_TRUE(sharedLockIsFree(file));
    InstanceLock again(file);
}

TEST(InstanceLock, CreatesTheFolderAndAPrivateFile) {
    TemporaryFolder folder;
    const auto file = folder.path() / "a/b/menu-bar-app.lock";
    InstanceLock lock(file);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(InstanceLock, AFolderThatCannotBeMadeIsUnavailable) {
    TemporaryFolder folder;
    // A regular file stands where a folder is needed, hence ENOTDIR.
    testing_support::writeFile(folder.path() / "file", "x");
    EXPECT_EQ(failureOf(folder.path() / "file/menu-bar-app.lock"),
              (InstanceLock::Failure{InstanceLock::Failure::Kind::unavailable, ENOTDIR}));
}

TEST(InstanceLock, TheLockOfAProcessThatDiedIsFree) {
    TemporaryFolder folder;
    const auto file = folder.path() / "menu-bar-app.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        InstanceLock lock(file);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char byte;
    // Waits until the child holds the lock; without this the next check could come too early.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(failureOf(file).kind, InstanceLock::Failure::Kind::heldByAnotherCopy);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // SIGKILL runs no destructor in the child: the kernel closed its descriptor and so freed the
    // lock.
    InstanceLock lock(file);
}
