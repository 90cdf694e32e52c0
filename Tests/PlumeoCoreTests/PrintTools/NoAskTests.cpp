/*
 * Checks the stored permission to print without asking, which names one queue and lasts fifteen
 * minutes from turning on. The write call puts the queue and the time in a small JSON file, and
 * written reads them back, giving nothing for a file it does not accept. Given a time, written
 * also requires the period to be running, and queue further requires that the menu-bar app's lock
 * is held. The file tests work in temporary folders, so their states and locks cannot meet.
 */
#include "PlumeoCore/PrintTools/NoAsk.hpp"

#include "Platform/FileSystem.hpp"
#include "RelayoCore/InstanceLock.hpp"
#include "Support/TestSupport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

using plumeo::NoAsk;
using testing_support::ScopedEnvironment;
using testing_support::TemporaryFolder;
using testing_support::writeFile;

using testing_support::at;
using testing_support::permissions;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The same instant as turnedOn in validState; the two must change together, since many tests
// compare one with the other.
const platform::Date ten = at("2025-06-18T10:00:00Z");

const std::string validState = R"({"queue":"Office_Laser","turnedOn":"2025-06-18T10:00:00Z"})";

// The number of descriptors this process has open.
size_t openDescriptors() {
    size_t count = 0;
    // Reading the folder opens a descriptor that is listed as well. Each count is therefore one
    // too high, which cancels out when two counts are compared.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

}  // namespace

TEST(NoAsk, StandardUsesTheSharedFolder) {
    TemporaryFolder home;
    // Points the data folder at the temporary one during the test, so the expected paths do not
    // depend on the user's own settings.
    ScopedEnvironment data("XDG_DATA_HOME", home.path().string());
    EXPECT_EQ(NoAsk::standard().state, home.path() / "co.pelmora.plumeo/no-ask.json");
    EXPECT_EQ(NoAsk::standard().menuBarAppLock, home.path() / "co.pelmora.plumeo/menu-bar-app.lock");
    EXPECT_EQ(NoAsk::length, seconds(900));
}

TEST(NoAsk, IsOnForFifteenMinutesFromTurningOn) {
    const NoAsk::State state{"Office_Laser", ten};
    struct Case {
        const char* what;
        platform::Date time;
        bool on;
    };
    // The period includes its start and excludes its end: turned on at 10:00:00, it is still on at
    // 10:14:59.999 and off at 10:15:00.
    const std::vector<Case> cases{
        {"just before", ten - milliseconds(1), false},
        {"at the start", ten, true},
        {"in the middle", ten + seconds(450), true},
        {"at 10:14:59.999", at("2025-06-18T10:14:59Z") + milliseconds(999), true},
        {"at 10:15:00", at("2025-06-18T10:15:00Z"), false},
        {"a day later", ten + std::chrono::days(1), false},
    };
    for (const auto& [what, time, on] : cases) EXPECT_EQ(state.isOn(time), on) << what;

    // A state turned on one second in the future (the clock was set back).
    const NoAsk::State future{"Office_Laser", ten + seconds(1)};
    // The elapsed time is minus one second here. Checking only that it is below 900 would wrongly
    // count this state as on.
    EXPECT_FALSE(future.isOn(ten));
}

TEST(NoAsk, ReadsOnlyASmallValidStateFile) {
    const NoAsk::State office{"Office_Laser", ten};
    // An object padded with spaces to the given size.
    auto padded = [](size_t size) { return validState + std::string(size - validState.size(), ' '); };
    struct Case {
        std::string what;
        std::string contents;
        std::optional<NoAsk::State> expected;
    };
    // Spaces after an object are valid JSON, so the padded cases differ only in size, and 4,096
    // bytes is the last size accepted. The time 12:00:00+02:00 is the same instant as 10:00:00Z.
    // The number 1750240800 is that instant too, in Unix seconds, yet it is refused because
    // turnedOn must be a string. Cutting at 30 characters ends the text inside the turnedOn key.
    const std::vector<Case> cases{
        {"as written", validState, office},
        {"with other members", R"({"turnedOn":"2025-06-18T12:00:00+02:00","extra":[1,2],"queue":"Office_Laser"})", office},
        {"exactly 4,096 bytes", padded(4096), office},
        {"4,097 bytes", padded(4097), std::nullopt},
        {"much larger", padded(100'000), std::nullopt},
        {"empty", "", std::nullopt},
        {"an array", "[" + validState + "]", std::nullopt},
        {"a number for turnedOn", R"({"queue":"Office_Laser","turnedOn":1750240800})", std::nullopt},
        {"turnedOn not ISO 8601", R"({"queue":"Office_Laser","turnedOn":"18 June 2025 10:00"})", std::nullopt},
        {"turnedOn with fractional seconds", R"({"queue":"Office_Laser","turnedOn":"2025-06-18T10:00:00.5Z"})",
         std::nullopt},
        {"no turnedOn", R"({"queue":"Office_Laser"})", std::nullopt},
        {"no queue", R"({"turnedOn":"2025-06-18T10:00:00Z"})", std::nullopt},
        {"a null queue", R"({"queue":null,"turnedOn":"2025-06-18T10:00:00Z"})", std::nullopt},
        {"a number for queue", R"({"queue":7,"turnedOn":"2025-06-18T10:00:00Z"})", std::nullopt},
        {"cut short", validState.substr(0, 30), std::nullopt},
        {"two objects", validState + validState, std::nullopt},
    };
    for (const auto& [what, contents, expected] : cases) {
        // A fresh folder for each case keeps an earlier state from being read in place of the
        // current one.
        TemporaryFolder folder;
        const NoAsk noAsk{folder.path() / "no-ask.json", folder.path() / "menu-bar-app.lock"};
        writeFile(noAsk.state, contents);
        EXPECT_EQ(noAsk.written(), expected) << what;
    }
}

TEST(NoAsk, ReadsOnlyARegularFileThatIsNoLink) {
    TemporaryFolder folder;
    writeFile(folder.path() / "real.json", validState);
    const NoAsk real{folder.path() / "real.json", folder.path() / "menu-bar-app.lock"};
    // Proves that the contents are acceptable, so the refusal of the link below can come only from
    // its being a link.
    ASSERT_TRUE(real.written());

    std::filesystem::create_symlink(folder.path() / "real.json", folder.path() / "link.json");
    std::filesystem::create_directory(folder.path() / "folder.json");
    ASSERT_EQ(::mkfifo((folder.path() / "fifo.json").c_str(), 0600), 0);
    for (const char* name : {"link.json", "folder.json", "fifo.json", "missing.json"}) {
        const NoAsk noAsk{folder.path() / name, folder.path() / "menu-bar-app.lock"};
        // A pipe nobody writes to must not block the question.
        EXPECT_EQ(noAsk.written(), std::nullopt) << name;
        // The time is inside the period of the valid state, so the period cannot be the reason for
        // getting nothing.
        EXPECT_EQ(noAsk.written(ten), std::nullopt) << name;
    }
}

TEST(NoAsk, WrittenAtATimeKeepsOnlyAStateThatIsOn) {
    TemporaryFolder folder;
    const NoAsk noAsk{folder.path() / "no-ask.json", folder.path() / "menu-bar-app.lock"};
    writeFile(noAsk.state, validState);
    // The file stays the same through all three questions; only the time asked about changes the
    // answer. At 899 seconds one second is left, and at 900 the period is over.
    EXPECT_EQ(noAsk.written(ten + seconds(899)), (NoAsk::State{"Office_Laser", ten}));
    EXPECT_EQ(noAsk.written(ten + seconds(900)), std::nullopt);
    EXPECT_EQ(noAsk.written(ten - seconds(1)), std::nullopt);
}

TEST(NoAsk, GivesAQueueOnlyWhileTheMenuBarAppHoldsItsLock) {
    TemporaryFolder folder;
    const NoAsk noAsk{folder.path() / "no-ask.json", folder.path() / "menu-bar-app.lock"};
    writeFile(noAsk.state, validState);
    // Taken before the first question, as the baseline for the comparison at the end of the test.
    const size_t descriptors = openDescriptors();

    // No lock file.
    EXPECT_FALSE(noAsk.menuBarAppIsRunning());
    EXPECT_EQ(noAsk.queue(ten), std::nullopt);

    // A lock file that nobody holds: the shared lock taken for the test is
    // released at once, so the menu-bar app can still start.
    writeFile(noAsk.menuBarAppLock, "");
    EXPECT_FALSE(noAsk.menuBarAppIsRunning());
    EXPECT_EQ(noAsk.queue(ten), std::nullopt);
    // Taking the lock would throw if the question had left its shared lock behind. The temporary
    // object is gone after this statement, so the lock is free for the block below.
    EXPECT_NO_THROW(relayo::InstanceLock{noAsk.menuBarAppLock});

    {
        testing_support::LockHeldElsewhere app(noAsk.menuBarAppLock);
        EXPECT_TRUE(noAsk.menuBarAppIsRunning());
        // Both conditions are met for the first time: the lock is held and the time is inside the
        // period. The next lines break one condition at a time.
        EXPECT_EQ(noAsk.queue(ten), "Office_Laser");
        EXPECT_EQ(noAsk.queue(ten + seconds(899)), "Office_Laser");
        EXPECT_EQ(noAsk.queue(ten + seconds(900)), std::nullopt);
        EXPECT_EQ(noAsk.queue(ten - seconds(1)), std::nullopt);

        // The lock is still held, so this shows that a running app alone gives no queue.
        const NoAsk noState{folder.path() / "missing.json", noAsk.menuBarAppLock};
        EXPECT_EQ(noState.queue(ten), std::nullopt);

        // A link to the held lock file is not the lock file.
        std::filesystem::create_symlink(noAsk.menuBarAppLock, folder.path() / "link.lock");
        const NoAsk linkedLock{noAsk.state, folder.path() / "link.lock"};
        EXPECT_FALSE(linkedLock.menuBarAppIsRunning());
        EXPECT_EQ(linkedLock.queue(ten), std::nullopt);

        // The state file is still valid and in its period. Losing the lock is enough to end the
        // permission, so an app that stops without deleting its state leaves nothing in force.
        app.release();
        EXPECT_FALSE(noAsk.menuBarAppIsRunning());
        EXPECT_EQ(noAsk.queue(ten), std::nullopt);
    }

    // A folder in the lock file's place.
    const NoAsk folderLock{noAsk.state, folder.path()};
    // The folder exists and can be opened, but it is not a regular file, so it counts as no lock.
    EXPECT_FALSE(folderLock.menuBarAppIsRunning());
    EXPECT_EQ(folderLock.queue(ten), std::nullopt);

    // Nothing stays open between questions.
    EXPECT_EQ(openDescriptors(), descriptors);
}

TEST(NoAsk, WriteStoresWholeSecondsInAPrivateFileAndCreatesTheFolder) {
    TemporaryFolder folder;
    const NoAsk noAsk{folder.path() / "data/co.pelmora.plumeo/no-ask.json",
                      folder.path() / "data/co.pelmora.plumeo/menu-bar-app.lock"};
    // Neither of the two parent folders exists yet. The 900 milliseconds are dropped, not rounded
    // up: 12:00:01 would lie after the moment of turning on, and the state would not be on yet.
    // They cannot be kept either, because reading refuses fractional seconds.
    noAsk.write("Office_Laser", at("2025-06-18T12:00:00Z") + milliseconds(900));
    EXPECT_EQ(platform::readWholeFile(noAsk.state), R"({"queue":"Office_Laser","turnedOn":"2025-06-18T12:00:00Z"})");
    EXPECT_EQ(noAsk.written(), (NoAsk::State{"Office_Laser", at("2025-06-18T12:00:00Z")}));
    EXPECT_EQ(permissions(noAsk.state), 0600);
    EXPECT_EQ(permissions(noAsk.state.parent_path()), 0700);

    // A new state replaces the old one whole, with nothing left beside it.
    noAsk.write("a/queue \"quoted\"", at("2025-06-18T09:30:00Z"));
    // Quotation marks in a queue name are escaped while the slash stays as it is, and reading
    // gives back the same name.
    EXPECT_EQ(platform::readWholeFile(noAsk.state),
              R"({"queue":"a/queue \"quoted\"","turnedOn":"2025-06-18T09:30:00Z"})");
    EXPECT_EQ(noAsk.written(), (NoAsk::State{"a/queue \"quoted\"", at("2025-06-18T09:30:00Z")}));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(noAsk.state.parent_path())) {
        ++entries;
    }
    // The state is the only entry: no temporary file remains, and writing does not create the lock
    // file.
    EXPECT_EQ(entries, 1u);
}

TEST(NoAsk, WriteFailsWithTheErrorOfTheStepThatFailed) {
    TemporaryFolder folder;
    writeFile(folder.path() / "file", "");
    // The parent path is a regular file, so no folder can be made there and the write fails before
    // there is a state to store.
    const NoAsk underAFile{folder.path() / "file/no-ask.json", folder.path() / "file/menu-bar-app.lock"};
    EXPECT_THROW(underAFile.write("Office_Laser", ten), std::system_error);

    // A folder in the state file's place cannot be replaced by a file.
    std::filesystem::create_directory(folder.path() / "no-ask.json");
    const NoAsk folderState{folder.path() / "no-ask.json", folder.path() / "menu-bar-app.lock"};
    EXPECT_THROW(folderState.write("Office_Laser", ten), std::system_error);
    // The failed write must leave what stood at the path in place.
    EXPECT_TRUE(std::filesystem::is_directory(folderState.state));
}

TEST(NoAsk, OffIsNeverOnAndCannotBeWritten) {
    // Nothing can exist below /dev/null, because it is a device and not a folder. The ordinary
    // reading, locking and writing steps therefore fail by themselves, for the superuser too:
    // questions answer no, and only write throws.
    const NoAsk off = NoAsk::off();
    EXPECT_EQ(off.state, "/dev/null/no-ask.json");
    EXPECT_EQ(off.menuBarAppLock, "/dev/null/menu-bar-app.lock");
    EXPECT_EQ(off.written(), std::nullopt);
    EXPECT_EQ(off.written(ten), std::nullopt);
    EXPECT_FALSE(off.menuBarAppIsRunning());
    EXPECT_EQ(off.queue(ten), std::nullopt);
    EXPECT_THROW(off.write("Office_Laser", ten), std::system_error);
}
