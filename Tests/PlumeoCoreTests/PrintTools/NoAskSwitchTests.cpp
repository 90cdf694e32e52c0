#include "PlumeoCore/PrintTools/NoAskSwitch.hpp"

#include "Support/TestSupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <system_error>

using plumeo::NoAsk;
using plumeo::NoAskSwitch;
using testing_support::LockHeldElsewhere;
using testing_support::PlantedInPlace;
using testing_support::TemporaryFolder;
using testing_support::at;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

using std::chrono::seconds;

const platform::Date ten = at("2025-06-18T10:00:00Z");
const std::string stateOfTen = R"({"queue":"Office_Laser","turnedOn":"2025-06-18T10:00:00Z"})";

// The no-ask files in a shared folder of a temporary folder, and a pause
// that counts the tries of the lock that failed rather than sleeping.
class NoAskSwitchTest : public testing::Test {
protected:
    TemporaryFolder folder;
    const fs::path shared = folder.path() / "shared";
    const NoAsk files{shared / "no-ask.json", shared / "menu-bar-app.lock"};
    int pauses = 0;
    const NoAskSwitch::Pause countPauses = [this] { ++pauses; };

    std::unique_ptr<NoAskSwitch> make() { return NoAskSwitch::make(files, countPauses); }
};

// Whether a print program, a process of its own, finds the menu-bar app
// running: its shared test of the lock is refused.
bool runningAsAnotherProcessSees(const NoAsk& files) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(files.menuBarAppIsRunning() ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a stranger may plant where the switch reads, writes or locks.
const auto plantedKinds =
    testing::Values(PlantedInPlace::Kind::fifo, PlantedInPlace::Kind::fifoWithReader, PlantedInPlace::Kind::link);
std::string plantedKindName(const testing::TestParamInfo<PlantedInPlace::Kind>& info) {
    return PlantedInPlace::name(info.param);
}

// Whether anything, a dangling link too, is at the path.
bool somethingAt(const fs::path& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

// Waits until the watch has something to read; false when nothing came
// within a time far longer than any event takes.
bool eventsArrive(const NoAskSwitch::Watch& watch) {
    pollfd waiting{watch.descriptor(), POLLIN, 0};
    return ::poll(&waiting, 1, 10'000) == 1;
}

}  // namespace

TEST_F(NoAskSwitchTest, AnotherCopyHoldingTheLockGetsNoSwitchAtOnceAndDeletesNothing) {
    LockHeldElsewhere otherCopy(files.menuBarAppLock);
    writeFile(files.state, stateOfTen);
    EXPECT_EQ(make(), nullptr);
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(files.written(), (NoAsk::State{"Office_Laser", ten}));
}

TEST_F(NoAskSwitchTest, CreatesTheFolderAndTheLockFileAndHoldsTheLock) {
    const auto noAskSwitch = make();
    ASSERT_NE(noAskSwitch, nullptr);
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(noAskSwitch->files.menuBarAppLock, files.menuBarAppLock);
    EXPECT_EQ(testing_support::namesIn(shared), std::vector<std::string>{"menu-bar-app.lock"});
    EXPECT_EQ(testing_support::permissions(files.menuBarAppLock), 0600u);
    EXPECT_TRUE(runningAsAnotherProcessSees(files));
}

TEST_F(NoAskSwitchTest, AStateLeftFromAnEarlierRunIsDeleted) {
    // The earlier run left its lock file too, locked by nobody now.
    fs::create_directories(shared);
    writeFile(files.menuBarAppLock, "");
    writeFile(files.state, stateOfTen);
    const auto noAskSwitch = make();
    ASSERT_NE(noAskSwitch, nullptr);
    EXPECT_FALSE(somethingAt(files.state));
    EXPECT_EQ(noAskSwitch->state(ten), std::nullopt);
}

TEST_F(NoAskSwitchTest, TriesAgainWhileAPrintProgramTestsTheLock) {
    fs::create_directories(shared);
    writeFile(files.menuBarAppLock, "");
    // A print program's test holds the lock shared; it lets go after the
    // third failed try.
    const int probe = ::open(files.menuBarAppLock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(probe, LOCK_SH | LOCK_NB), 0);
    const NoAskSwitch::Pause letGoAfterThree = [&] {
        if (++pauses == 3) ::close(probe);
    };
    const auto noAskSwitch = NoAskSwitch::make(files, letGoAfterThree);
    EXPECT_NE(noAskSwitch, nullptr);
    EXPECT_EQ(pauses, 3);
}

TEST_F(NoAskSwitchTest, GivesUpAfterAHundredFailedTries) {
    writeFile(shared, "a file where the folder should be");
    EXPECT_EQ(make(), nullptr);
    EXPECT_EQ(pauses, 100);
}

TEST_F(NoAskSwitchTest, ReleasingTheSwitchReleasesTheLock) {
    auto noAskSwitch = make();
    ASSERT_NE(noAskSwitch, nullptr);
    EXPECT_EQ(NoAskSwitch::make(files, countPauses), nullptr);
    noAskSwitch.reset();
    EXPECT_FALSE(runningAsAnotherProcessSees(files));
    EXPECT_NE(make(), nullptr);
    EXPECT_EQ(pauses, 0);
}

TEST_F(NoAskSwitchTest, TurnsOnAndShowsTheStateWhileItIsOn) {
    const auto noAskSwitch = make();
    ASSERT_NE(noAskSwitch, nullptr);
    noAskSwitch->turnOn("Office_Laser", ten);
    EXPECT_EQ(testing_support::permissions(files.state), 0600u);
    EXPECT_EQ(noAskSwitch->state(ten + seconds(899)), (NoAsk::State{"Office_Laser", ten}));
    EXPECT_EQ(noAskSwitch->state(ten + seconds(900)), std::nullopt);
    // Only the switch deletes: asking leaves the file.
    EXPECT_TRUE(somethingAt(files.state));
}

TEST_F(NoAskSwitchTest, RemovesOnlyAStateWhosePeriodIsOver) {
    const auto noAskSwitch = make();
    ASSERT_NE(noAskSwitch, nullptr);
    struct Case {
        const char* what;
        std::string contents;
        platform::Date time;
        bool kept;
    };
    const std::vector<Case> cases{
        {"still on", stateOfTen, ten + seconds(899), true},
        {"just over", stateOfTen, ten + seconds(900), false},
        {"turned on later than the time", stateOfTen, ten - seconds(1), false},
        {"unreadable", R"({"queue":"Office_Laser","turnedOn":1750240800})", ten + seconds(900), true},
    };
    for (const auto& oneCase : cases) {
        SCOPED_TRACE(oneCase.what);
        writeFile(files.state, oneCase.contents);
        noAskSwitch->removeIfOver(oneCase.time);
        EXPECT_EQ(somethingAt(files.state), oneCase.kept);
    }
    fs::remove(files.state);
    EXPECT_NO_THROW(noAskSwitch->removeIfOver(ten));
}

TEST_F(NoAskSwitchTest, TurnsOffWithOrWithoutAState) {
    const auto noAskSwitch = make();
    ASSERT_NE(noAskSwitch, nullptr);
    EXPECT_NO_THROW(noAskSwitch->turnOff());
    noAskSwitch->turnOn("Office_Laser", ten);
    noAskSwitch->turnOff();
    EXPECT_FALSE(somethingAt(files.state));
}

// Permission bits do not stop the superuser, so the read-only folder is
// tried only by others; a folder in the state's place fails for everyone.
TEST_F(NoAskSwitchTest, TurningOffThrowsWhenTheStateCannotBeDeleted) {
    const auto noAskSwitch = make();
    ASSERT_NE(noAskSwitch, nullptr);
    fs::create_directories(files.state / "inside");
    try {
        noAskSwitch->turnOff();
        ADD_FAILURE() << "a folder was deleted";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::is_a_directory);
    }
    fs::remove_all(files.state);

    if (::geteuid() == 0) GTEST_SKIP() << "the superuser deletes from a read-only folder";
    writeFile(files.state, stateOfTen);
    fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_exec);
    try {
        noAskSwitch->turnOff();
        ADD_FAILURE() << "the state was deleted from a read-only folder";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::permission_denied);
    }
    fs::permissions(shared, fs::perms::owner_all);
    EXPECT_TRUE(somethingAt(files.state));
}

// What a stranger plants at the state path is never read through and never
// blocks the switch; deleting it removes only the name, and a new state
// takes its place whole.
class NoAskSwitchPlantedState : public NoAskSwitchTest, public testing::WithParamInterface<PlantedInPlace::Kind> {};

TEST_P(NoAskSwitchPlantedState, NeverBlockNorFollowIt) {
    fs::create_directories(shared);
    std::unique_ptr<NoAskSwitch> noAskSwitch;
    {
        const PlantedInPlace planted(files.state, GetParam());
        noAskSwitch = make();
        ASSERT_NE(noAskSwitch, nullptr);
        EXPECT_FALSE(somethingAt(files.state));
        EXPECT_TRUE(planted.nothingReachedIt());
    }
    {
        const PlantedInPlace planted(files.state, GetParam());
        EXPECT_EQ(noAskSwitch->state(ten), std::nullopt);
        noAskSwitch->removeIfOver(ten + seconds(900));
        EXPECT_TRUE(planted.stillThere());
        noAskSwitch->turnOff();
        EXPECT_FALSE(somethingAt(files.state));
        EXPECT_TRUE(planted.nothingReachedIt());
    }
    {
        const PlantedInPlace planted(files.state, GetParam());
        noAskSwitch->turnOn("Office_Laser", ten);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(files.state)));
        EXPECT_EQ(testing_support::permissions(files.state), 0600u);
        EXPECT_EQ(noAskSwitch->state(ten), (NoAsk::State{"Office_Laser", ten}));
        EXPECT_TRUE(planted.nothingReachedIt());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NoAskSwitchPlantedState,
                         plantedKinds, plantedKindName);

// The lock is taken only on a regular file reached without a link, the way
// a print program tests it: a lock it could not see would make the app turn
// on a rule that no print program honours.
class NoAskSwitchPlantedLock : public NoAskSwitchTest, public testing::WithParamInterface<PlantedInPlace::Kind> {};

TEST_P(NoAskSwitchPlantedLock, NeverBlockNorLockThroughIt) {
    fs::create_directories(shared);
    const PlantedInPlace planted(files.menuBarAppLock, GetParam());
    EXPECT_EQ(make(), nullptr);
    EXPECT_EQ(pauses, 100);
    EXPECT_TRUE(planted.stillThere());
    EXPECT_TRUE(planted.nothingReachedIt());
}

INSTANTIATE_TEST_SUITE_P(Kinds, NoAskSwitchPlantedLock,
                         plantedKinds, plantedKindName);

TEST_F(NoAskSwitchTest, NoLockFileIsMadeThroughALinkToNothing) {
    fs::create_directories(shared);
    const auto elsewhere = folder.path() / "made-elsewhere.lock";
    fs::create_symlink(elsewhere, files.menuBarAppLock);
    EXPECT_EQ(make(), nullptr);
    EXPECT_FALSE(somethingAt(elsewhere));
}

// A link to an ended state elsewhere: reading through it would find the
// period over and delete; the link is no state, so it stays, and so does
// what it names.
TEST_F(NoAskSwitchTest, ALinkAtTheStatePathIsNoState) {
    const auto noAskSwitch = make();
    ASSERT_NE(noAskSwitch, nullptr);
    const auto elsewhere = folder.path() / "elsewhere.json";
    writeFile(elsewhere, stateOfTen);
    fs::create_symlink(elsewhere, files.state);
    EXPECT_EQ(noAskSwitch->state(ten), std::nullopt);
    noAskSwitch->removeIfOver(ten + seconds(900));
    EXPECT_TRUE(fs::is_symlink(files.state));
    noAskSwitch->turnOff();
    EXPECT_FALSE(somethingAt(files.state));
    EXPECT_EQ(NoAsk({elsewhere, files.menuBarAppLock}).written(), (NoAsk::State{"Office_Laser", ten}));
}

TEST_F(NoAskSwitchTest, TheWatchTellsOfEveryWriteAndDeletion) {
    const auto noAskSwitch = make();
    ASSERT_NE(noAskSwitch, nullptr);
    int changes = 0;
    const auto watch = noAskSwitch->whenChanged([&] { ++changes; });
    ASSERT_NE(watch, nullptr);

    // Nothing came yet: the handler is not called.
    watch->handle();
    EXPECT_EQ(changes, 0);

    // The atomic write creates a temporary file and moves it into place:
    // several events, one call.
    noAskSwitch->turnOn("Office_Laser", ten);
    ASSERT_TRUE(eventsArrive(*watch));
    watch->handle();
    EXPECT_EQ(changes, 1);

    noAskSwitch->turnOff();
    ASSERT_TRUE(eventsArrive(*watch));
    watch->handle();
    EXPECT_EQ(changes, 2);
    watch->handle();
    EXPECT_EQ(changes, 2);
}

TEST_F(NoAskSwitchTest, ReleasingTheWatchClosesItsDescriptor) {
    const auto noAskSwitch = make();
    ASSERT_NE(noAskSwitch, nullptr);
    auto watch = noAskSwitch->whenChanged([] {});
    ASSERT_NE(watch, nullptr);
    const int descriptor = watch->descriptor();
    EXPECT_NE(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(descriptor, F_GETFL) & O_NONBLOCK, 0);
    watch.reset();
    errno = 0;
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(NoAskSwitchTest, AFolderThatDoesNotExistGivesNoWatch) {
    const auto noAskSwitch = NoAskSwitch::make({folder.path() / "missing/no-ask.json", files.menuBarAppLock});
    ASSERT_NE(noAskSwitch, nullptr);
    EXPECT_EQ(noAskSwitch->whenChanged([] {}), nullptr);
}
