/*
 * Tests the setting that starts the app at login, at two levels. A fake login item, switched by
 * flags to throw or to stay off, drives the launch step and the person's choices; both use one
 * marker file, and once it is there the launch step leaves the item alone. The other tests run the
 * autostart entry against real files in a temporary home: setting it writes, removes or hides the
 * entry, and asking for its state reads the file again, so a test can plant its own text, link or
 * FIFO in between. Two tests go on to let GLib start a script, which records its command line for
 * the test to wait for.
 */
#include "PlumeoMenu/Menu/OpenAtLogin.hpp"
#include "Support/EventDeadline.hpp"

#include "Platform/FileSystem.hpp"

#include "PlumeoMenuTests/AIAppHome.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace plumeo {
namespace {

using testing_support::permissions;
using testing_support::writeFile;

// A temporary home with every XDG folder inside it, so that no autostart
// entry, application or setting of the person running the tests is read or
// touched, and no session bus is reached.
class LoginHome : public ::testing::Test {
protected:
    // Declared first because the members below build their paths from it; they are also undone
    // before it goes.
    testing_support::AIAppHome home;
    testing_support::ScopedEnvironment configurationFolders{"XDG_CONFIG_DIRS", (home / "etc/xdg").string()};
    testing_support::ScopedEnvironment dataFolders{"XDG_DATA_DIRS", (home / "usr/share").string()};
    // Names a socket inside the temporary home, where no bus listens, so a connection fails at
    // once instead of reaching a real session.
    testing_support::ScopedEnvironment sessionBus{"DBUS_SESSION_BUS_ADDRESS",
                                                  "unix:path=" + (home / "no-bus").string()};
    // A fixed mask makes the permission checks independent of the shell that runs the tests. With
    // 022 a plain new folder would get 0755, so the 0700 expected for the marker's folders has to
    // be asked for by the code itself.
    testing_support::ScopedUmask umask{022};
};

// A login item that records what it is asked.
struct FakeLoginItem final : LoginItem {
    bool enabled = false;
    bool setThrows = false;
    bool heldForApproval = false;  // registering leaves it off
    std::vector<bool> sets;
    int settingsOpened = 0;

    bool isEnabled() const override { return enabled; }
    void set(bool on) override {
        // Recorded before the throw, so failed attempts are counted in the list too.
        sets.push_back(on);
        if (setThrows) throw std::system_error(EPERM, std::generic_category(), "set");
        // Turning on while held returns normally but leaves the item off, which a caller can only
        // notice by asking isEnabled afterwards. Turning off works whether held or not.
        enabled = on && !heldForApproval;
    }
    void openSystemSettings() override { ++settingsOpened; }
};

class OpenAtLoginTest : public LoginHome {
protected:
    // Shared with openAtLogin, so a test can change the flags and read the records after the
    // object is built. The item and the marker must stay declared above openAtLogin, which is
    // initialised from them.
    std::shared_ptr<FakeLoginItem> item = std::make_shared<FakeLoginItem>();
    std::filesystem::path marker = home / "shared/folder/open-at-login-turned-on";
    OpenAtLogin openAtLogin{item, marker};

    // Looks at the path itself without following a link, so a link to nothing counts as there.
    // Errors go into the code rather than a throw, and a path that cannot be looked up reads as
    // not there.
    bool markerIsThere() const {
        std::error_code error;
        return std::filesystem::exists(std::filesystem::symlink_status(marker, error));
    }
};

TEST_F(OpenAtLoginTest, FirstLaunchRegistersAndWritesTheMarkerAndASecondLaunchChangesNothing) {
    openAtLogin.turnOnAtFirstLaunch();
    EXPECT_EQ(item->sets, std::vector<bool>{true});
    EXPECT_TRUE(openAtLogin.isOn());
    ASSERT_TRUE(std::filesystem::is_regular_file(marker));
    EXPECT_EQ(std::filesystem::file_size(marker), 0u);
    EXPECT_EQ(permissions(marker.parent_path()), 0700u);
    EXPECT_EQ(permissions(marker.parent_path().parent_path()), 0700u);

    // The marker from the first call is what stops this one: the list of sets still holds the
    // single true.
    openAtLogin.turnOnAtFirstLaunch();
    EXPECT_EQ(item->sets, std::vector<bool>{true});
    EXPECT_EQ(item->settingsOpened, 0);
}

// The marker may only be written after the registration has returned. Written before it, a failed
// first launch would never be repeated, and the second true would be missing from the list.
TEST_F(OpenAtLoginTest, ARegistrationThatThrowsLeavesNoMarkerAndTheNextLaunchTriesAgain) {
    item->setThrows = true;
    openAtLogin.turnOnAtFirstLaunch();
    EXPECT_FALSE(markerIsThere());

    item->setThrows = false;
    openAtLogin.turnOnAtFirstLaunch();
    EXPECT_EQ(item->sets, (std::vector<bool>{true, true}));
    EXPECT_TRUE(markerIsThere());
}

// A registration that the system holds for the person's approval counts as
// done at launch.
TEST_F(OpenAtLoginTest, ARegistrationThatIsNotEnabledYetStillWritesTheMarkerAtLaunch) {
    item->heldForApproval = true;
    openAtLogin.turnOnAtFirstLaunch();
    EXPECT_TRUE(markerIsThere());
    // The launch step does not send the person to the settings, while the same outcome after
    // choose(true) does.
    EXPECT_EQ(item->settingsOpened, 0);
}

TEST_F(OpenAtLoginTest, TurningOffAfterTheFirstLaunchUnregistersKeepsTheMarkerAndLaterLaunchesLeaveItOff) {
    openAtLogin.turnOnAtFirstLaunch();
    openAtLogin.choose(false);
    EXPECT_FALSE(openAtLogin.isOn());
    EXPECT_TRUE(markerIsThere());

    // The item is off here, so a launch step that went by the item's state would turn it on again
    // against the person's choice. Only the marker prevents that.
    openAtLogin.turnOnAtFirstLaunch();
    EXPECT_EQ(item->sets, (std::vector<bool>{true, false}));
    EXPECT_FALSE(openAtLogin.isOn());
}

TEST_F(OpenAtLoginTest, AChoiceThatHoldsWritesTheMarkerSoLaunchesLeaveTheItemAlone) {
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        // Each round starts without a marker and with the item in the opposite state, so the
        // marker can only come from choose. For off: the item starts on, choose sets false, the
        // marker appears, and the launch step adds nothing, leaving just {false}.
        std::filesystem::remove(marker);
        item->enabled = !on;
        item->sets.clear();
        openAtLogin.choose(on);
        EXPECT_TRUE(markerIsThere());
        openAtLogin.turnOnAtFirstLaunch();
        EXPECT_EQ(item->sets, std::vector<bool>{on});
        EXPECT_EQ(item->settingsOpened, 0);
    }
}

// After setting, choose compares the item's state with the wish. On was wanted and off is what it
// finds, so it opens the settings once and leaves the marker out, and the next launch may try
// again.
TEST_F(OpenAtLoginTest, TurningOnWhileTheItemStaysOffOpensSettingsAndWritesNoMarker) {
    item->heldForApproval = true;
    openAtLogin.choose(true);
    EXPECT_EQ(item->settingsOpened, 1);
    EXPECT_FALSE(markerIsThere());
}

TEST_F(OpenAtLoginTest, AChoiceThatFailsIsSwallowed) {
    item->setThrows = true;
    item->enabled = true;
    // Turning off fails while the item is on. The error does not reach the caller, and the
    // settings stay closed, since they are opened only for a wish to turn on.
    openAtLogin.choose(false);
    EXPECT_EQ(item->settingsOpened, 0);
    EXPECT_FALSE(markerIsThere());

    item->enabled = false;
    openAtLogin.choose(true);
    // The count runs over both choices: 0 after the failed turning off, and 1 from this failed
    // turning on.
    EXPECT_EQ(item->settingsOpened, 1);
    EXPECT_FALSE(markerIsThere());
}

TEST_F(OpenAtLoginTest, AnythingAtTheMarkersPathCountsAsAMarker) {
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"folder", [&] { std::filesystem::create_directories(marker); }},
        {"link to nothing", [&] { std::filesystem::create_symlink(home / "nothing", marker); }},
    };
    // The link needs its parent folder to exist. The remove in each round then clears the last
    // case, as it takes both an empty folder and a link itself.
    platform::createFolders(marker.parent_path());
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        std::filesystem::remove(marker);
        make();
        openAtLogin.turnOnAtFirstLaunch();
        EXPECT_TRUE(item->sets.empty());
    }
}

TEST_F(OpenAtLoginTest, AMarkerThatCannotBeWrittenIsIgnoredAndTheLaunchStepRunsAgain) {
    // A plain file at "shared" means "shared/folder" cannot be created, so writing the marker
    // fails each time. Launch, choice and launch therefore each call set, giving three trues, and
    // none of them throws.
    writeFile(marker.parent_path().parent_path(), "a file where the marker's folder goes");
    openAtLogin.turnOnAtFirstLaunch();
    openAtLogin.choose(true);
    openAtLogin.turnOnAtFirstLaunch();
    EXPECT_EQ(item->sets, (std::vector<bool>{true, true, true}));
    EXPECT_FALSE(markerIsThere());
}

// The real login item under the launch step and the person's choices.
TEST_F(OpenAtLoginTest, TheAutostartEntryFollowsTheLaunchStepAndThePersonsChoices) {
    const OpenAtLogin real{std::make_shared<AutostartLoginItem>("/opt/Pelmora Plumeo.app/PelmoraPlumeo"), marker};
    real.turnOnAtFirstLaunch();
    EXPECT_TRUE(real.isOn());
    EXPECT_TRUE(std::filesystem::is_regular_file(AutostartLoginItem::entry()));

    real.choose(false);
    EXPECT_FALSE(real.isOn());
    EXPECT_FALSE(std::filesystem::exists(AutostartLoginItem::entry()));
    real.turnOnAtFirstLaunch();
    EXPECT_FALSE(real.isOn());

    real.choose(true);
    EXPECT_TRUE(real.isOn());
}

// The autostart entry.

const std::string executable = "/opt/Pelmora Plumeo.app/PelmoraPlumeo";

class AutostartLoginItemTest : public LoginHome {
protected:
    std::filesystem::path autostart = home / ".config/autostart";
    std::filesystem::path entry = autostart / "co.pelmora.plumeo.desktop";
};

// A stand-in for a program that records how it was started: $0, then each
// argument, one a line, into the file (whole, or not at all).
void writeRecordingScript(const std::filesystem::path& script, const std::filesystem::path& record) {
    // Written under another name and then renamed, so a reader polling for the record never sees
    // half of it. Both paths stand between single quotes in the script, so neither may hold a
    // single quote.
    const std::string part = record.string() + ".part";
    testing_support::writeScript(script, "printf '%s\\n' \"$0\" \"$@\" > '" + part + "' && mv '" + part + "' '" +
                                             record.string() + "'\n");
}

// The file's contents once it is there, or nothing when it does not come
// within the time.
std::optional<std::string> waitForFile(const std::filesystem::path& file) {
    // The steady clock keeps the limit right if the system time is changed. Reading comes before
    // the time check, so a file that arrives during the last sleep is still found.
    const auto deadline = std::chrono::steady_clock::now() + testing_support::eventDeadline;
    for (;;) {
        if (auto contents = platform::readWholeFile(file)) return contents;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST_F(AutostartLoginItemTest, TheEntryIsInTheAutostartFolderOfTheUsersConfiguration) {
    EXPECT_EQ(AutostartLoginItem::entry(), entry);
    // Without the variable the path falls back to .config in the home folder, which gives the same
    // entry.
    const testing_support::ScopedEnvironment unset("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(AutostartLoginItem::entry(), entry);
    const testing_support::ScopedEnvironment elsewhere("XDG_CONFIG_HOME", (home / "elsewhere").string());
    EXPECT_EQ(AutostartLoginItem::entry(), home / "elsewhere/autostart/co.pelmora.plumeo.desktop");
}

TEST_F(AutostartLoginItemTest, OnWritesAnEntryThatStartsTheExecutableWithoutATerminal) {
    // Under this mask a new file would end up 0600 at most, so the 0644 below shows that the mode
    // is set whatever the mask.
    const testing_support::ScopedUmask narrow(077);
    AutostartLoginItem item("/opt/the \"best\" app/PelmoraPlumeo");
    item.set(true);
    // The path is escaped twice: a quote becomes \" for the quoted argument, and that backslash is
    // doubled for the entry's string value, so the file holds \\" before and after the word best.
    // A reader undoes the two layers in the opposite order.
    EXPECT_EQ(platform::readWholeFile(entry), "[Desktop Entry]\n"
                                              "Type=Application\n"
                                              "Name=Pelmora Plumeo\n"
                                              "Exec=\"/opt/the \\\\\"best\\\\\" app/PelmoraPlumeo\"\n"
                                              "Terminal=false\n"
                                              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(permissions(entry), 0644u);
    EXPECT_TRUE(item.isEnabled());
}

// GLib's own launcher, as a desktop session uses it, must start the very
// executable, as one argument, whatever its path holds.
TEST_F(AutostartLoginItemTest, GioLaunchStartsTheExecutableAsItsOneArgument) {
    // Characters that are special inside a quoted argument, alone and next to each other. Mixed
    // cases such as a backslash before a quote come back wrong if one layer of escaping is left
    // out or the layers are applied in the wrong order.
    const std::vector<std::string> folders{
        "Pelmora Plumeo.app", "the \"best\" one", "back\\slash", "cost $HOME", "`date`", "it's",
        "a \"b\" \\c $d `e` 'f'\\", "back\\\"slash", "\\$HOME", "\\\\",
    };
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder);
        const auto program = home / folder / "PelmoraPlumeo";
        const auto record = home / "started";
        std::filesystem::create_directories(program.parent_path());
        writeRecordingScript(program, record);
        // Without this, the wait below would return the record of the round before.
        std::filesystem::remove(record);

        AutostartLoginItem item(program);
        item.set(true);
        EXPECT_TRUE(item.isEnabled());
        EXPECT_EQ(permissions(entry), 0644u);
        const auto launch = testing_support::runProcess("/usr/bin/gio", {"launch", entry.string()}, "");
        ASSERT_EQ(launch.status, 0) << launch.errors;
        // The launcher may return before the script has written, hence the wait. A single line
        // proves that there were no extra arguments; a path split at a space would not have
        // started this program at all.
        EXPECT_EQ(waitForFile(record), program.string() + "\n");
    }
}

TEST_F(AutostartLoginItemTest, APercentSignInThePathIsNotReadAsAFieldCode) {
    AutostartLoginItem item("/opt/100%u/PelmoraPlumeo");
    item.set(true);
    // A percent sign starts a field code in Exec, and %u would be replaced at launch, so it is
    // doubled: 100%u is written as 100%%u.
    EXPECT_NE(platform::readWholeFile(entry)->find("Exec=\"/opt/100%%u/PelmoraPlumeo\"\n"), std::string::npos);
    EXPECT_TRUE(item.isEnabled());
}

struct EntryCase {
    std::string name;
    std::string text;
    bool enabled;
};

TEST_F(AutostartLoginItemTest, IsEnabledOnlyForAnEntryThatStartsThisExecutable) {
    // The head leaves out the type so that cases can omit or change it. In the unquoted case the
    // program would be read as /opt/Pelmora, which is not this executable.
    const std::string head = "[Desktop Entry]\nName=Pelmora Plumeo\n";
    const std::string type = "Type=Application\n";
    const std::string exec = "Exec=\"" + executable + "\"\n";
    const std::vector<EntryCase> cases{
        {"written by hand", head + type + exec, true},
        {"with arguments and field codes", head + type + "Exec=\"" + executable + "\" --quiet %U\n", true},
        {"Hidden=false", head + type + exec + "Hidden=false\n", true},
        {"X-GNOME-Autostart-enabled=true", head + type + exec + "X-GNOME-Autostart-enabled=true\n", true},
        {"Hidden=true", head + type + exec + "Hidden=true\n", false},
        {"X-GNOME-Autostart-enabled=false", head + type + exec + "X-GNOME-Autostart-enabled=false\n", false},
        {"another executable (a moved app)", head + type + "Exec=\"/opt/Old/PelmoraPlumeo\"\n", false},
        {"the path unquoted, so cut at its space", head + type + "Exec=" + executable + "\n", false},
        {"an unbalanced quote", head + type + "Exec=\"" + executable + "\n", false},
        {"no Exec", head + type, false},
        {"Type=Link", head + "Type=Link\n" + exec, false},
        {"no Type", head + exec, false},
        {"no group", type + exec, false},
        {"empty", "", false},
    };
    platform::createFolders(autostart);
    const AutostartLoginItem item(executable);
    for (const auto& [name, text, enabled] : cases) {
        SCOPED_TRACE(name);
        writeFile(entry, text);
        EXPECT_EQ(item.isEnabled(), enabled);
    }
}

// Both items use the same entry path, since it does not depend on the executable. What tells them
// apart is the Exec line.
TEST_F(AutostartLoginItemTest, AnEntryForAnotherExecutableReadsAsOff) {
    AutostartLoginItem old("/opt/Old Place/PelmoraPlumeo");
    old.set(true);
    EXPECT_TRUE(old.isEnabled());
    EXPECT_FALSE(AutostartLoginItem(executable).isEnabled());
}

TEST_F(AutostartLoginItemTest, ALinkToAnEntryIsRead) {
    AutostartLoginItem item(executable);
    item.set(true);
    std::filesystem::rename(entry, home / "kept.desktop");
    std::filesystem::create_symlink(home / "kept.desktop", entry);
    EXPECT_TRUE(item.isEnabled());
    std::filesystem::remove(home / "kept.desktop");
    EXPECT_FALSE(item.isEnabled());
}

TEST_F(AutostartLoginItemTest, IsEnabledNeverBlocksOnAFIFOAtTheEntry) {
    platform::createFolders(autostart);
    const AutostartLoginItem item(executable);
    {
        // Opening a FIFO for reading normally waits for a writer, and none comes here, so such an
        // open would hang the test.
        const testing_support::PlantedInPlace fifo(entry, testing_support::PlantedInPlace::Kind::fifo);
        EXPECT_FALSE(item.isEnabled());
    }
    std::filesystem::remove(entry);
    ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0600), 0);
    // A check of the entry itself would see only a link. As links are followed, the kind of file
    // has to be judged at the target.
    std::filesystem::create_symlink(home / "fifo", entry);
    EXPECT_FALSE(item.isEnabled());
}

TEST_F(AutostartLoginItemTest, OffRemovesTheEntryAndAMissingOneIsFine) {
    AutostartLoginItem item(executable);
    item.set(true);
    item.set(false);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(entry)));
    EXPECT_FALSE(item.isEnabled());
    EXPECT_NO_THROW(item.set(false));
}

TEST_F(AutostartLoginItemTest, OffWithASystemEntryWritesAHiddenEntry) {
    const auto system = home / "etc/xdg/autostart/co.pelmora.plumeo.desktop";
    // The system entry lies in the last of three folders, so the search has to go on past a
    // relative path and a folder without an entry.
    const testing_support::ScopedEnvironment folders(
        "XDG_CONFIG_DIRS", "relative/folder:" + (home / "etc/other").string() + ":" + (home / "etc/xdg").string());
    platform::createFolders(system.parent_path());
    writeFile(system, "[Desktop Entry]\nType=Application\nName=Pelmora Plumeo\nExec=\"" + executable + "\"\n");

    AutostartLoginItem item(executable);
    item.set(true);
    EXPECT_TRUE(item.isEnabled());
    // Deleting the user's entry would let the system one of the same name start the app again. A
    // user entry with Hidden=true overrides it instead, and turning on later replaces that entry.
    item.set(false);
    EXPECT_FALSE(item.isEnabled());
    const auto text = platform::readWholeFile(entry);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\nHidden=true\n"), std::string::npos) << *text;
    EXPECT_EQ(text->find("X-GNOME-Autostart-enabled"), std::string::npos) << *text;
    EXPECT_EQ(permissions(entry), 0644u);

    item.set(true);
    EXPECT_TRUE(item.isEnabled());
}

TEST_F(AutostartLoginItemTest, FailuresThrowSystemErrors) {
    AutostartLoginItem item(executable);
    // A folder at the entry's own path makes both writing and removing fail. Turning off must not
    // use a call that also deletes empty folders, as std::filesystem::remove does, or nothing
    // would be thrown.
    std::filesystem::create_directories(entry);
    EXPECT_THROW(item.set(true), std::system_error);
    EXPECT_THROW(item.set(false), std::system_error);
    EXPECT_FALSE(item.isEnabled());

    std::filesystem::remove_all(autostart);
    writeFile(autostart, "a file where the autostart folder goes");
    EXPECT_THROW(item.set(true), std::system_error);
}

// An entry holds text, and every launcher refuses one whose Exec is not.
TEST_F(AutostartLoginItemTest, AnExecutablePathThatIsNotTextIsRefused) {
    // The byte e9 opens a three-byte UTF-8 sequence, but a slash follows it, so the path is not
    // valid UTF-8.
    AutostartLoginItem item("/opt/caf\xe9/PelmoraPlumeo");
    try {
        item.set(true);
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::illegal_byte_sequence);
    }
    // The refusal has to come before anything is written, so no entry is left behind.
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(AutostartLoginItemTest, SystemSettingsOpenTheAutostartFolderInTheFileManager) {
    // GLib settles the user's folders once per process: run alone, as ctest
    // runs every test, this test's own are the ones it uses.
    if (std::string(g_get_user_data_dir()) != (home / ".local/share").string() ||
        std::string(g_get_user_config_dir()) != (home / ".config").string()) {
        GTEST_SKIP() << "GLib took its folders from an earlier test in this process";
    }
    const auto fileManager = home / "file-manager";
    const auto record = home / "opened";
    writeRecordingScript(fileManager, record);
    platform::createFolders(home / ".local/share/applications");
    // This entry says it can open folders, and the list below makes it the default for them. GLib
    // puts the folder's path in place of %f, so the script gets it as its one argument.
    writeFile(home / ".local/share/applications/test-files.desktop",
              "[Desktop Entry]\nType=Application\nName=Files\nExec=\"" + fileManager.string() +
                  "\" %f\nMimeType=inode/directory;\n");
    platform::createFolders(home / ".config");
    writeFile(home / ".config/mimeapps.list", "[Default Applications]\ninode/directory=test-files.desktop\n");

    AutostartLoginItem item(executable);
    // Turning on first creates the autostart folder that is then opened.
    item.set(true);
    item.openSystemSettings();
    // Two lines are expected: the script's own path, then the autostart folder rather than the
    // entry inside it.
    EXPECT_EQ(waitForFile(record), fileManager.string() + "\n" + autostart.string() + "\n");
}

}  // namespace
}  // namespace plumeo
