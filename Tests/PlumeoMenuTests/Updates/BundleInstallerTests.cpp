/*
 * Drives BundleInstaller through real folders, tar archives and permissions in a temporary folder,
 * and reads the outcome back from the disk. The fixture lays out an installed bundle marked "old"
 * and a sources folder; a test alters the sources, packs them, gives the bytes to prepare with the
 * offered and the running build, and calls installPrepared to swap in what prepare unpacked and
 * checked. Both calls answer std::nullopt on success and a sentence on refusal, so the tests
 * compare whole sentences. Two tables of refusals share a test body each; shared folders, killed
 * runs and size limits have tests of their own. Some cases need root and others need an ordinary
 * user, and skip themselves otherwise.
 */
#include "PlumeoMenu/Updates/BundleInstaller.hpp"

#include "Platform/FileSystem.hpp"
#include "Support/EventDeadline.hpp"
#include "Support/TestSupport.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plumeo {
namespace {

using testing_support::namesIn;
using testing_support::permissions;
using testing_support::runQuietly;
using testing_support::ScopedEnvironment;
using testing_support::ScopedUmask;
using testing_support::TemporaryFolder;
using testing_support::writeFile;
using testing_support::writeScript;
namespace fs = std::filesystem;

// Someone else: the owner of what the system installed, as far as a test
// running as root can show it (root may write anywhere).
constexpr uid_t anotherUser = 65534;

// The build of the app that runs, the old bundle's, and of the update the
// feed offers.
constexpr long long runningBuild = 1;
// Has to stay above runningBuild and equal to what the good archives hold: prepare refuses a build
// that is not newer than the running one, and one that differs from the offered number. With 2
// over 1 both checks pass.
constexpr long long offeredBuild = 2;

// A bundle folder as the build makes it, its Info.json naming the version
// and the build.
void makeBundle(const fs::path& folder, const std::string& version, long long build = offeredBuild) {
    // Makes the bundle folder on the way to icons and accepts folders that exist, so makeBundle
    // can be called again on a bundle: it rewrites the script and Info.json and leaves other files
    // where they are.
    fs::create_directories(folder / "icons");
    writeScript(folder / "PelmoraPlumeo", "exit 0\n");
    // Set outright, as a mode given this way is not narrowed by the umask: the permissions test
    // counts on 0755 being what tar stores.
    fs::permissions(folder / "PelmoraPlumeo", fs::perms(0755));
    // The build is written as a JSON string, "2" in quotes. The NoBuild case writes the bare
    // number 2 instead and is refused, so the quotes matter.
    writeFile(folder / "Info.json", R"({"CFBundleShortVersionString":")" + version + R"(","CFBundleVersion":")" +
                                        std::to_string(build) + "\"}\n");
}

// A missing or unreadable Info.json reads as empty text, so a search in it fails an expectation
// instead of throwing. Callers search for the version with its quotes, which keeps "new" from
// matching "newer".
std::string infoOf(const fs::path& bundle) { return platform::readWholeFile(bundle / "Info.json").value_or(""); }

// A bundle in a folder of its own in the person's home, and a folder of
// sources that archives are made of with the tar command, as the update's
// maker would.
class BundleInstallerTest : public ::testing::Test {
public:
    // Declared first, so it holds before the members below and SetUp make any file: the modes then
    // do not depend on the umask the test run was started with.
    ScopedUmask umask{022};
    TemporaryFolder temporary;
    // Puts the bundle inside the person's home. For a run as root that decides the outcome, since
    // a bundle of root's outside root's home is refused.
    ScopedEnvironment home{"HOME", temporary.path().string()};
    fs::path parent = temporary.path() / "lib";
    fs::path bundle = parent / "PelmoraPlumeo.app";
    // Lies beside parent, not in it, so that a listing of parent shows the bundle and what the
    // installer adds, and nothing of the test's own.
    fs::path sources = temporary.path() / "sources";
    fs::path archiveFile = temporary.path() / "update.tar.gz";
    // Built before SetUp has made the bundle, and before a test changes its owner or mode, so the
    // installer has to look at the disk when it is asked, not when it is constructed.
    BundleInstaller installer{bundle, "Pelmora Plumeo"};

    void SetUp() override {
        makeBundle(bundle, "old", runningBuild);
        // A file that no update holds. When it is gone, the folder was replaced as a whole and not
        // merged into; while it is there, the old bundle was left alone.
        writeFile(bundle / "only-in-old", "");
        fs::create_directories(sources);
    }

    // The bytes of `tar -czf` run on the sources with the arguments.
    std::string archive(const std::vector<std::string>& arguments) {
        // The -C comes before the arguments, so members are looked up in the sources. A further -C
        // among the arguments counts from there, which is how AFileAtTheTop packs the executable
        // without its folder.
        std::vector<std::string> command{"tar", "-czf", archiveFile, "-C", sources};
        command.insert(command.end(), arguments.begin(), arguments.end());
        // An ASSERT would need a function that returns nothing, so a failed tar is recorded here
        // and the test goes on with whatever the file holds.
        EXPECT_TRUE(runQuietly(command));
        return platform::readWholeFile(archiveFile).value_or("");
    }

    // Adds to what the sources already hold and does not clear it first. The build is offeredBuild
    // by default, so prepare has to be told that number for the archive to be accepted.
    std::string goodArchive(const std::string& version) {
        makeBundle(sources / "PelmoraPlumeo.app", version);
        return archive({"PelmoraPlumeo.app"});
    }

    // Makes the bundle the system's: not writable and, for a test run as
    // root, whom access() lets write anything, another user's.
    void makeBundleTheSystems() {
        fs::permissions(bundle, fs::perms(0555));
        if (::geteuid() == 0) {
            // A failed ASSERT leaves this helper alone: the calling test is marked as failed but
            // goes on with its next line.
            ASSERT_EQ(::lchown(bundle.c_str(), anotherUser, anotherUser), 0);
        }
    }

    void TearDown() override {
        // Lets the temporary folder go, also when not run as root.
        std::error_code error;
        // TearDown runs before the members are destroyed, and a folder without write permission
        // would keep its contents from being deleted. The error code stands in for an exception,
        // as there may be no bundle to change, for one in the Missing case.
        fs::permissions(parent, fs::perms(0755), error);
        fs::permissions(bundle, fs::perms(0755), error);
    }
};

// The whole course of an update: prepare puts the new bundle next to the installed one and turns
// hasPrepared true, and installPrepared exchanges the two and turns it false again.
TEST_F(BundleInstallerTest, AGoodArchiveIsPreparedBesideTheBundleThenSwappedIn) {
    EXPECT_TRUE(installer.canReplaceBundle());
    EXPECT_FALSE(installer.hasPrepared());

    EXPECT_EQ(installer.prepare(goodArchive("new"), offeredBuild, runningBuild), std::nullopt);
    EXPECT_TRUE(installer.hasPrepared());
    EXPECT_NE(infoOf(bundle).find("\"old\""), std::string::npos) << "prepare never touches the bundle";
    EXPECT_TRUE(fs::exists(bundle / "only-in-old"));

    EXPECT_EQ(installer.installPrepared(), std::nullopt);
    EXPECT_NE(infoOf(bundle).find("\"new\""), std::string::npos);
    EXPECT_FALSE(fs::exists(bundle / "only-in-old"));
    EXPECT_TRUE(platform::isExecutableFile(bundle / "PelmoraPlumeo"));
    // The listing includes names that begin with a dot, so this also shows that the update folder
    // is gone, and the old bundle with it.
    EXPECT_EQ(namesIn(parent), std::vector<std::string>{"PelmoraPlumeo.app"});
    EXPECT_FALSE(installer.hasPrepared());
}

// The archive is packed under the umask 022 and unpacked under 027. That takes the group's write
// bit and all bits of others: 0755 becomes 0750, and the 0644 of Info.json becomes 0640.
TEST_F(BundleInstallerTest, TheNewBundleKeepsThePermissionsTarGaveItUnderTheUmask) {
    const std::string update = goodArchive("new");
    {
        // Holds for prepare alone. installPrepared runs under 022 again, so the modes expected
        // below also show that the swap does not change them.
        ScopedUmask personal{027};
        ASSERT_EQ(installer.prepare(update, offeredBuild, runningBuild), std::nullopt);
    }
    ASSERT_EQ(installer.installPrepared(), std::nullopt);

    EXPECT_EQ(permissions(bundle), 0750u);
    EXPECT_EQ(permissions(bundle / "PelmoraPlumeo"), 0750u);
    EXPECT_EQ(permissions(bundle / "Info.json"), 0640u);
}

TEST_F(BundleInstallerTest, ABundleNamedWithATrailingSlashIsReplacedAsWell) {
    // With the slash, std::filesystem sees an empty file name and takes the bundle itself for the
    // parent folder. An installer that split the path as given would put its update folder inside
    // the bundle it is to replace.
    BundleInstaller slashed{bundle.string() + "/", "Pelmora Plumeo"};

    ASSERT_EQ(slashed.prepare(goodArchive("new"), offeredBuild, runningBuild), std::nullopt);
    EXPECT_EQ(slashed.installPrepared(), std::nullopt);

    EXPECT_NE(infoOf(bundle).find("\"new\""), std::string::npos);
    EXPECT_EQ(namesIn(parent), std::vector<std::string>{"PelmoraPlumeo.app"});
}

TEST_F(BundleInstallerTest, MembersWithALeadingSlashAreUnpackedInsideNotAtTheRoot) {
    makeBundle(sources / "PelmoraPlumeo.app", "new");
    // tar drops a leading slash by itself. --absolute-names stops that, and the transform puts a
    // slash before each name, so PelmoraPlumeo.app/Info.json is stored as
    // /PelmoraPlumeo.app/Info.json.
    const std::string update = archive({"--absolute-names", "--transform=s,^,/,", "PelmoraPlumeo.app"});
    // Makes sure that the archive really holds the slash; without it the test would pass and show
    // nothing. Searching backwards from position 0 can match at the very start alone, so the
    // result 0 means "begins with".
    const auto listing = testing_support::runProcess("/bin/tar", {"-tzPf", archiveFile}, "");
    ASSERT_EQ(listing.output.rfind("/PelmoraPlumeo.app/", 0), 0u) << listing.output;

    EXPECT_EQ(installer.prepare(update, offeredBuild, runningBuild), std::nullopt);
    EXPECT_EQ(installer.installPrepared(), std::nullopt);

    EXPECT_NE(infoOf(bundle).find("\"new\""), std::string::npos);
    EXPECT_FALSE(fs::exists("/PelmoraPlumeo.app"));
}

TEST_F(BundleInstallerTest, PreparingTwiceKeepsOnlyTheSecond) {
    ASSERT_EQ(installer.prepare(goodArchive("second-to-last"), offeredBuild, runningBuild), std::nullopt);
    ASSERT_EQ(installer.prepare(goodArchive("last"), offeredBuild, runningBuild), std::nullopt);
    // The bundle and one update folder: the second prepare removed what the first had made.
    EXPECT_EQ(namesIn(parent).size(), 2u);

    EXPECT_EQ(installer.installPrepared(), std::nullopt);

    EXPECT_NE(infoOf(bundle).find("\"last\""), std::string::npos);
    EXPECT_EQ(namesIn(parent), std::vector<std::string>{"PelmoraPlumeo.app"});
}

TEST_F(BundleInstallerTest, InstallingWithNothingPreparedIsASentence) {
    EXPECT_EQ(installer.installPrepared(), "No update is ready to be installed.");

    EXPECT_NE(infoOf(bundle).find("\"old\""), std::string::npos);
    EXPECT_EQ(namesIn(parent), std::vector<std::string>{"PelmoraPlumeo.app"});
}

TEST_F(BundleInstallerTest, AHalfUnpackedFolderIsNotAPreparedUpdateAndTheNextPrepareRemovesIt) {
    // What a crash while unpacking leaves.
    const fs::path leftover = parent / ".PelmoraPlumeo.app.update-x1Y2z3";
    // The bundle lies one level deeper, under "unpacked", than a finished one, which is directly
    // in its update folder. A test further down relies on that place when it exchanges a prepared
    // bundle.
    makeBundle(leftover / "unpacked/PelmoraPlumeo.app", "half");
    EXPECT_FALSE(installer.hasPrepared());
    EXPECT_EQ(installer.installPrepared(), "No update is ready to be installed.");

    ASSERT_EQ(installer.prepare(goodArchive("new"), offeredBuild, runningBuild), std::nullopt);

    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(installer.installPrepared(), std::nullopt);
    EXPECT_NE(infoOf(bundle).find("\"new\""), std::string::npos);
}

TEST_F(BundleInstallerTest, ALinkNamedLikeAnUpdateFolderIsNeverFollowed) {
    const fs::path elsewhere = temporary.path() / "elsewhere";
    makeBundle(elsewhere / "PelmoraPlumeo.app", "planted");
    const fs::path link = parent / ".PelmoraPlumeo.app.update-planted";
    // The name has the beginning that update folders share, so a clean-up that went by the name
    // and followed the link would delete files in elsewhere.
    fs::create_directory_symlink(elsewhere, link);

    EXPECT_FALSE(installer.hasPrepared());
    ASSERT_EQ(installer.prepare(goodArchive("new"), offeredBuild, runningBuild), std::nullopt);
    EXPECT_EQ(installer.installPrepared(), std::nullopt);

    EXPECT_NE(infoOf(bundle).find("\"new\""), std::string::npos);
    // Unlike a leftover folder of the user's own, the link stays after a prepare, and what it
    // leads to is unchanged.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(infoOf(elsewhere / "PelmoraPlumeo.app").find("\"planted\""), std::string::npos);
}

TEST_F(BundleInstallerTest, TheAppCanBeReplacedWhileItsExecutableRuns) {
    // cat answers each line, so it shows that it still runs from the old,
    // removed bundle.
    fs::copy_file("/bin/cat", bundle / "PelmoraPlumeo", fs::copy_options::overwrite_existing);
    // Runs from the file in the bundle itself. Linux refuses to write into a program that is
    // running but lets its name be moved or removed, so replacing the whole folder works where
    // overwriting the file would fail.
    testing_support::ChildProcess running((bundle / "PelmoraPlumeo").string(), {});
    running.writeLine("before");
    // Waiting for the answer proves that the child has started from the old bundle; otherwise the
    // swap could come first and the test would show nothing.
    ASSERT_EQ(running.readLine(testing_support::eventDeadline), "before");

    ASSERT_EQ(installer.prepare(goodArchive("new"), offeredBuild, runningBuild), std::nullopt);
    EXPECT_EQ(installer.installPrepared(), std::nullopt);

    EXPECT_NE(infoOf(bundle).find("\"new\""), std::string::npos);
    EXPECT_EQ(namesIn(parent), std::vector<std::string>{"PelmoraPlumeo.app"});
    running.writeLine("after");
    EXPECT_EQ(running.readLine(testing_support::eventDeadline), "after");
    EXPECT_EQ(running.wait(), 0);
}

// A bundle that this user may not replace: prepare refuses it with a
// sentence and leaves everything as it was.
struct Unreplaceable {
    // Becomes the end of the test's name, where GoogleTest takes letters, digits and underscores,
    // and has to be unique in the table.
    std::string name;
    // Spoils the installed side through the fixture's members, which is why those are public. It
    // may also skip the case.
    std::function<void(BundleInstallerTest&)> arrange;
};

class UnreplaceableBundle : public BundleInstallerTest, public ::testing::WithParamInterface<Unreplaceable> {};

TEST_P(UnreplaceableBundle, IsRefusedAndLeftAlone) {
    // Packed before arrange runs, so the archive is a good one and the refusal can come from the
    // installed bundle alone.
    const std::string update = goodArchive("new");
    GetParam().arrange(*this);
    // GTEST_SKIP in arrange returns from the lambda and not from this test, so the body has to
    // notice the skip and leave by itself.
    if (IsSkipped()) return;
    // Taken after arrange, which may change the names itself: the link case adds real.app, and the
    // Missing case leaves the folder empty.
    const std::vector<std::string> before = namesIn(parent);

    EXPECT_FALSE(installer.canReplaceBundle());
    EXPECT_EQ(installer.prepare(update, offeredBuild, runningBuild), bundle.string() + " cannot be replaced by this user, so the update was not "
                                                            "installed.");

    EXPECT_EQ(namesIn(parent), before);
    EXPECT_FALSE(installer.hasPrepared());
    if (!fs::is_symlink(bundle) && fs::exists(bundle)) {
        EXPECT_NE(infoOf(bundle).find("\"old\""), std::string::npos);
    }
}

// Together the cases spell out what a replaceable bundle is: a folder that exists and is no link,
// that belongs to this user and is writable, in a parent folder of which the same is true, and for
// root inside root's home.
INSTANTIATE_TEST_SUITE_P(
    BundleInstaller, UnreplaceableBundle,
    ::testing::Values(
        Unreplaceable{"TheSystems", [](BundleInstallerTest& folders) { folders.makeBundleTheSystems(); }},
        Unreplaceable{"AnotherUsersThoughWritable",
                      [](BundleInstallerTest& folders) {
                          if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
                          // The mode stays 0755 here, so the owner is the one thing that stands in
                          // the way.
                          ASSERT_EQ(::lchown(folders.bundle.c_str(), anotherUser, anotherUser), 0);
                      }},
        Unreplaceable{"InAFolderNotWritable",
                      [](BundleInstallerTest& folders) {
                          if (::geteuid() == 0) GTEST_SKIP() << "root may write in any folder";
                          fs::permissions(folders.parent, fs::perms(0555));
                      }},
        Unreplaceable{"ALinkToABundle",
                      [](BundleInstallerTest& folders) {
                          const fs::path real = folders.parent / "real.app";
                          fs::rename(folders.bundle, real);
                          // The link leads to a whole bundle of this user's, so it is refused for
                          // being a link and not for what it leads to.
                          fs::create_directory_symlink(real, folders.bundle);
                      }},
        Unreplaceable{"Missing", [](BundleInstallerTest& folders) { fs::remove_all(folders.bundle); }},
        Unreplaceable{"InAFolderOfAnotherUser",
                      [](BundleInstallerTest& folders) {
                          if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
                          ASSERT_EQ(::lchown(folders.parent.c_str(), anotherUser, anotherUser), 0);
                      }},
        // Root owns every folder of the system; a bundle of root's outside
        // root's home (under /usr/local/lib, say) was installed for everyone.
        Unreplaceable{"RootsOutsideRootsHome",
                      [](BundleInstallerTest& folders) {
                          if (::geteuid() != 0) GTEST_SKIP() << "only a test run as root runs the app as root";
                          // The new home is an empty folder next to lib. The bundle keeps its
                          // owner and mode, but no longer lies under HOME.
                          fs::create_directories(folders.temporary.path() / "root");
                          ::setenv("HOME", (folders.temporary.path() / "root").c_str(), 1);
                      }}),
    [](const auto& info) { return info.param.name; });

TEST_F(BundleInstallerTest, ABundleThatBecameTheSystemsAfterPrepareIsNotSwapped) {
    ASSERT_EQ(installer.prepare(goodArchive("new"), offeredBuild, runningBuild), std::nullopt);
    // Between the two calls, so that installPrepared has to ask again whether the bundle may be
    // replaced and cannot go by the answer prepare got.
    makeBundleTheSystems();

    EXPECT_EQ(installer.installPrepared(),
              bundle.string() + " cannot be replaced by this user, so the update was not installed.");

    EXPECT_NE(infoOf(bundle).find("\"old\""), std::string::npos);
    EXPECT_TRUE(fs::exists(bundle / "only-in-old"));
}

// An archive that is not a whole app: refused, the bundle untouched and
// nothing left beside it.
struct Refused {
    // A case names just what sets it apart and leaves the rest to the defaults. Designated
    // initializers have to follow the order of the fields, so a new field's place matters to the
    // table below.
    std::string name;
    std::string sentence;
    // Changes the new bundle in the sources folder before tar archives it.
    std::function<void(const fs::path& app)> alter = [](const fs::path&) {};
    // What tar archives from the sources folder, after its options.
    std::vector<std::string> members = {"PelmoraPlumeo.app"};
    // The archive's bytes, when they are not tar's.
    std::optional<std::string> bytes = std::nullopt;
    // The build the feed's entry names.
    long long offered = offeredBuild;
};

// For archives that fail while they are being unpacked, before anybody asks whether they hold the
// app: damaged data, or a member name with ".." in it.
const std::string notUnpacked = "The update could not be unpacked, so it was not installed.";
const std::string notTheApp = "The update does not hold the app.";
const std::string linkOut = "The update holds a link that leads outside the app.";
const std::string notFilesFoldersAndLinks =
    "The update holds something other than files, folders and links, a device or a pipe, say, so it was not "
    "installed. Pelmora Plumeo stays as it is; download the new version from its website instead.";

class RefusedArchive : public BundleInstallerTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedArchive, LeavesTheBundleAndItsFolderAsTheyWere) {
    const Refused& refused = GetParam();
    const fs::path app = sources / "PelmoraPlumeo.app";
    makeBundle(app, "new");
    // Runs between making the bundle and packing it, so a case starts from a good app and spoils
    // one thing.
    refused.alter(app);
    if (IsSkipped()) return;
    // Asks whether bytes were given, not whether there are any: an empty string counts as given
    // and goes to prepare as it is.
    const std::string update = refused.bytes ? *refused.bytes : archive(refused.members);

    EXPECT_EQ(installer.prepare(update, refused.offered, runningBuild), refused.sentence);

    EXPECT_NE(infoOf(bundle).find("\"old\""), std::string::npos);
    EXPECT_TRUE(fs::exists(bundle / "only-in-old"));
    // prepare clears up after a refusal, too: its update folder must not stay beside the bundle.
    EXPECT_EQ(namesIn(parent), std::vector<std::string>{"PelmoraPlumeo.app"});
    EXPECT_FALSE(installer.hasPrepared());
    EXPECT_EQ(installer.installPrepared(), "No update is ready to be installed.");
}

// The sentence also tells which check spoke. AnOldBuildOfferedAsANewOne holds build 0 while the
// feed offers 99 and build 1 runs; both build checks would object, and the expected sentence is
// the one about the running build, so that comparison comes first. ABuildOtherThanTheFeedSays
// holds 3, which is newer than 1, and so gets as far as the comparison with the offered 2.
INSTANTIATE_TEST_SUITE_P(
    BundleInstaller, RefusedArchive,
    ::testing::Values(
        Refused{.name = "CorruptBytes", .sentence = notUnpacked, .bytes = "\x1f\x8b not really gzip"},
        Refused{.name = "NoBytes", .sentence = notUnpacked, .bytes = ""},
        // Stored as given (tar makes the names it stores safe otherwise).
        Refused{.name = "AMemberClimbingOut",
                .sentence = notUnpacked,
                .alter = [](const fs::path& app) { writeFile(app / "../escape", ""); },
                .members = {"--absolute-names", "PelmoraPlumeo.app", "PelmoraPlumeo.app/../escape"}},
        Refused{.name = "NoEntries", .sentence = notTheApp, .members = {"--files-from=/dev/null"}},
        Refused{.name = "TwoTopFolders",
                .sentence = notTheApp,
                .alter = [](const fs::path& app) { makeBundle(app.parent_path() / "Other.app", "other"); },
                .members = {"PelmoraPlumeo.app", "Other.app"}},
        Refused{.name = "AFileAtTheTop",
                .sentence = notTheApp,
                .members = {"-C", "PelmoraPlumeo.app", "PelmoraPlumeo"}},
        Refused{.name = "NoExecutable",
                .sentence = notTheApp,
                .alter = [](const fs::path& app) { fs::remove(app / "PelmoraPlumeo"); }},
        Refused{.name = "AnExecutableThatCannotRun",
                .sentence = notTheApp,
                .alter = [](const fs::path& app) { fs::permissions(app / "PelmoraPlumeo", fs::perms(0644)); }},
        Refused{.name = "NoInfo",
                .sentence = notTheApp,
                .alter = [](const fs::path& app) { fs::remove(app / "Info.json"); }},
        Refused{.name = "ALinkToEtc",
                .sentence = linkOut,
                .alter = [](const fs::path& app) { fs::create_directory_symlink("/etc", app / "settings"); }},
        Refused{.name = "ARelativeLinkClimbingOut",
                .sentence = linkOut,
                .alter =
                    [](const fs::path& app) {
                        // Counted from icons, the first ".." is the bundle and the second has
                        // already left it.
                        fs::create_symlink("../../../../etc/passwd", app / "icons/people");
                    }},
        // "here/.." reads as the bundle but is its parent, for here is the
        // bundle itself.
        Refused{.name = "ALinkClimbingOutThroughALinkToTheBundle",
                .sentence = linkOut,
                .alter =
                    [](const fs::path& app) {
                        fs::create_directory_symlink(".", app / "here");
                        // Shortening the text "here/.." gives the bundle, which would let the link
                        // pass; the link named here has to be resolved before the ".." is applied.
                        fs::create_directory_symlink("here/..", app / "up");
                    }},
        Refused{.name = "AnExecutableLinkedToOneOutside",
                .sentence = linkOut,
                .alter =
                    [](const fs::path& app) {
                        fs::remove(app / "PelmoraPlumeo");
                        // /bin/sh can be run, so a check that follows the link would find a
                        // working executable. The case is refused for where the link leads.
                        fs::create_symlink("/bin/sh", app / "PelmoraPlumeo");
                    }},
        // Inside while unpacked beside the bundle, outside once it is moved
        // in place of it.
        Refused{.name = "ALinkThatLeavesOnlyOnceMoved",
                .sentence = linkOut,
                .alter =
                    [](const fs::path& app) {
                        // While unpacked, "../.." is the update folder, and
                        // unpacked/PelmoraPlumeo.app leads back into the bundle. Once the bundle
                        // is in lib, "../.." is the folder above lib, where the rest of the path
                        // leads somewhere else. A link must therefore stay inside at each step,
                        // not just at its end.
                        fs::create_symlink("../../unpacked/PelmoraPlumeo.app/Info.json", app / "settings.json");
                    }},
        Refused{.name = "ALinkToNothing",
                .sentence = linkOut,
                .alter = [](const fs::path& app) { fs::create_symlink("missing/../../..", app / "nowhere"); }},
        Refused{.name = "AFifo",
                .sentence = notFilesFoldersAndLinks,
                .alter = [](const fs::path& app) { ASSERT_EQ(::mkfifo((app / "pipe").c_str(), 0644), 0); }},
        Refused{.name = "ADeviceNode",
                .sentence = notFilesFoldersAndLinks,
                .alter =
                    [](const fs::path& app) {
                        if (::geteuid() != 0) GTEST_SKIP() << "only root can make a device node to pack";
                        ASSERT_EQ(::mknod((app / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
                    }},
        Refused{.name = "AHardLink",
                .sentence = notFilesFoldersAndLinks,
                .alter = [](const fs::path& app) { fs::create_hard_link(app / "Info.json", app / "again.json"); }},
        // A signed archive of an old build, offered under a new number.
        Refused{.name = "AnOldBuildOfferedAsANewOne",
                .sentence = "The update holds build 0 of Pelmora Plumeo, which is not newer than the running build "
                            "1, so it was not installed. Nothing needs to be done: Pelmora Plumeo stays as it is.",
                .alter = [](const fs::path& app) { makeBundle(app, "older", 0); },
                .offered = 99},
        Refused{.name = "TheRunningBuild",
                .sentence = "The update holds build 1 of Pelmora Plumeo, which is not newer than the running build "
                            "1, so it was not installed. Nothing needs to be done: Pelmora Plumeo stays as it is.",
                .alter = [](const fs::path& app) { makeBundle(app, "same", runningBuild); }},
        Refused{.name = "ABuildOtherThanTheFeedSays",
                .sentence = "The update holds build 3 of Pelmora Plumeo, not build 2 as the update feed says, so it "
                            "was not installed. Pelmora Plumeo stays as it is; download the new version from its "
                            "website instead.",
                .alter = [](const fs::path& app) { makeBundle(app, "other", 3); }},
        Refused{.name = "NoBuild",
                .sentence = notTheApp,
                .alter = [](const fs::path& app) { writeFile(app / "Info.json", "{\"CFBundleVersion\": 2}\n"); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(BundleInstallerTest, LinksThatStayInsideTheBundleAreKept) {
    makeBundle(sources / "PelmoraPlumeo.app", "new");
    fs::create_symlink("PelmoraPlumeo", sources / "PelmoraPlumeo.app/pelmora-plumeo");
    // Counted from icons, ".." is the bundle, so the link leads to the very folder that holds it.
    // It stays inside and is kept, but code that walks the bundle and follows links would go round
    // in circles.
    fs::create_directory_symlink("../icons", sources / "PelmoraPlumeo.app/icons/again");

    ASSERT_EQ(installer.prepare(archive({"PelmoraPlumeo.app"}), offeredBuild, runningBuild), std::nullopt);
    ASSERT_EQ(installer.installPrepared(), std::nullopt);

    // Compares the link's own text, so a copy of the file in its place would not pass.
    EXPECT_EQ(fs::read_symlink(bundle / "pelmora-plumeo"), "PelmoraPlumeo");
    EXPECT_TRUE(platform::isExecutableFile(bundle / "pelmora-plumeo"));
}

// A folder shared with everyone (sticky and writable by all, as /tmp is),
// where another user plants a bundle of theirs under the name of an update
// folder. Only the update that this installer prepared and checked in this
// run is ever swapped in; what it finds on disk never is.
class SharedFolderTest : public BundleInstallerTest {
public:
    const fs::path planted = parent / ".PelmoraPlumeo.app.update-0planted";

    void SetUp() override {
        BundleInstallerTest::SetUp();
        // A skip in SetUp keeps GoogleTest from running the test's body, so the tests of this
        // class need no check of their own.
        if (::geteuid() != 0) GTEST_SKIP() << "only root can make a folder that another user owns";
        fs::permissions(parent, fs::perms(01777));
        // Build 99 is newer than the running build and the offered one, so its number gives no
        // reason to turn it down. The owner is changed afterwards, when all the files are there.
        makeBundle(planted / "PelmoraPlumeo.app", "planted", 99);
        ASSERT_TRUE(runQuietly({"chown", "-R", std::to_string(anotherUser), planted.string()}));
    }
};

TEST_F(SharedFolderTest, ABundlePlantedByAnotherUserIsNeverSwappedIn) {
    EXPECT_FALSE(installer.hasPrepared());
    EXPECT_EQ(installer.installPrepared(), "No update is ready to be installed.");
    EXPECT_NE(infoOf(bundle).find("\"old\""), std::string::npos);

    ASSERT_EQ(installer.prepare(goodArchive("new"), offeredBuild, runningBuild), std::nullopt);
    EXPECT_EQ(installer.installPrepared(), std::nullopt);

    EXPECT_NE(infoOf(bundle).find("\"new\""), std::string::npos);
    // A leftover of the user's own is removed by the next prepare; this one has the same kind of
    // name but another owner, and stays.
    EXPECT_NE(infoOf(planted / "PelmoraPlumeo.app").find("\"planted\""), std::string::npos)
        << "another user's folder is left as it is";
}

TEST_F(SharedFolderTest, APreparedBundleReplacedAfterItWasCheckedIsNotSwappedIn) {
    ASSERT_EQ(installer.prepare(goodArchive("new"), offeredBuild, runningBuild), std::nullopt);
    std::vector<fs::path> ours;
    for (const auto& entry : fs::directory_iterator(parent)) {
        // The installer chooses the end of its folder's name, so the folder is found by leaving
        // out the two names that are known.
        if (entry.path() != bundle && entry.path() != planted) ours.push_back(entry.path());
    }
    ASSERT_EQ(ours.size(), 1u);
    fs::rename(ours.front() / "PelmoraPlumeo.app", temporary.path() / "checked.app");
    // The path stays the same and holds a whole app again, so neither the name nor a look at the
    // contents gives the exchange away: the installer has to recognise the very bundle it checked.
    fs::rename(planted / "PelmoraPlumeo.app", ours.front() / "PelmoraPlumeo.app");

    EXPECT_EQ(installer.installPrepared(),
              "The update prepared for Pelmora Plumeo was changed after it was checked, so it was not installed. "
              "Pelmora Plumeo stays as it is and downloads the update again at its next check.");
    EXPECT_NE(infoOf(bundle).find("\"old\""), std::string::npos);
}

// What a run killed at some point of its swap leaves: the installed bundle
// is the old one or the new one, whole, and the next run swaps in none of
// what is left beside it and removes it when it prepares an update.
TEST_F(BundleInstallerTest, AKillAtAnyStepOfTheSwapLeavesAWholeBundle) {
    const std::string update = goodArchive("new");
    // The installer reports verified before it exchanges the bundles and swapped after it, so a
    // kill at the first leaves "old" installed and a kill at the second leaves "new".
    const struct {
        BundleInstaller::Step step;
        const char* installed;
    } steps[] = {{BundleInstaller::Step::verified, "\"old\""}, {BundleInstaller::Step::swapped, "\"new\""}};
    for (const auto& each : steps) {
        SCOPED_TRACE(static_cast<int>(each.step));
        // The first round ends with "newer" installed, so the second has to set the bundle back to
        // "old".
        makeBundle(bundle, "old", runningBuild);
        // The kill needs a process of its own. SIGKILL cannot be caught, so no destructor in the
        // child clears up, and the disk stays as it was at that step.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            BundleInstaller killed{bundle, "Pelmora Plumeo", {}, [&](BundleInstaller::Step step) {
                                       if (step == each.step) ::raise(SIGKILL);
                                   }};
            // prepare answers a sentence when it fails, which counts as true here: status 1 means
            // that nothing was prepared, and 2 that the step never came. Either fails the check
            // for SIGKILL below. _exit ends the child without running the exit handlers it shares
            // with the test program.
            if (killed.prepare(update, offeredBuild, runningBuild)) ::_exit(1);
            killed.installPrepared();
            ::_exit(2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_NE(infoOf(bundle).find(each.installed), std::string::npos);
        EXPECT_TRUE(platform::isExecutableFile(bundle / "PelmoraPlumeo"));
        EXPECT_EQ(namesIn(parent).size(), 2u) << "the update folder stays";

        // A fresh installer stands for the next start of the app. It has prepared nothing itself,
        // so the folder left on the disk does not count as an update.
        BundleInstaller next{bundle, "Pelmora Plumeo"};
        EXPECT_FALSE(next.hasPrepared());
        EXPECT_EQ(next.installPrepared(), "No update is ready to be installed.");
        EXPECT_NE(infoOf(bundle).find(each.installed), std::string::npos);
        ASSERT_EQ(next.prepare(goodArchive("newer"), offeredBuild, runningBuild), std::nullopt);
        EXPECT_EQ(next.installPrepared(), std::nullopt);
        EXPECT_NE(infoOf(bundle).find("\"newer\""), std::string::npos);
        EXPECT_EQ(namesIn(parent), std::vector<std::string>{"PelmoraPlumeo.app"});
    }
}

// An old bundle half removed by a run killed after its swap, left where the
// update folders are: never swapped back in.
TEST_F(BundleInstallerTest, AnOldBundleHalfRemovedByAKilledRunIsNeverSwappedBackIn) {
    const fs::path leftover = parent / ".PelmoraPlumeo.app.update-k1Lled";
    makeBundle(leftover / "PelmoraPlumeo.app", "half removed", runningBuild);
    // Info.json stays while the executable goes, so the leftover still names a version but could
    // not run if it were swapped in.
    fs::remove(leftover / "PelmoraPlumeo.app/PelmoraPlumeo");

    EXPECT_FALSE(installer.hasPrepared());
    EXPECT_EQ(installer.installPrepared(), "No update is ready to be installed.");
    EXPECT_NE(infoOf(bundle).find("\"old\""), std::string::npos);
    EXPECT_TRUE(platform::isExecutableFile(bundle / "PelmoraPlumeo"));
}

// An archive that unpacks to far more than a bundle is refused from tar's
// listing, before anything of it is written.
TEST_F(BundleInstallerTest, AnArchiveBeyondTheLimitsIsRefusedBeforeItIsUnpacked) {
    // 1 << 20 is 1,048,576 bytes. Each case below goes past one of the two limits, and the plain
    // bundle at the end, with four entries, stays within both.
    BundleInstaller limited{bundle, "Pelmora Plumeo", {.bytes = 1 << 20, .entries = 40}};
    const std::string tooLarge =
        "The update would unpack to far more than Pelmora Plumeo needs, so it was not installed. Pelmora Plumeo "
        "stays as it is; download the new version from its website instead.";
    const fs::path app = sources / "PelmoraPlumeo.app";
    std::string deep = "PelmoraPlumeo.app";
    // Forty folders below the bundle, as many as the limit on entries, before the bundle's own are
    // counted.
    for (int level = 0; level < 40; ++level) deep += "/d";
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> members;
    } cases[] = {
        // Zeros: a few kilobytes packed.
        {"a gzip bomb",
         [&] {
             writeFile(app / "zeros", "");
             // Makes the file longer without writing to it, and the added part reads as zeros: 8
             // << 20 is 8,388,608 bytes, eight times the limit.
             fs::resize_file(app / "zeros", 8 << 20);
         },
         {"PelmoraPlumeo.app"}},
        {"many files",
         [&] {
             // Forty files and the bundle's own four entries (its folder, icons, the executable
             // and Info.json) make 44, over the limit of 40.
             for (int file = 0; file < 40; ++file) writeFile(app / "icons" / std::to_string(file), "");
         },
         {"PelmoraPlumeo.app"}},
        // One member, and the folders its name makes on the way.
        {"a deep name",
         [&] {
             // Four members are packed, but unpacking the last one also makes the forty folders in
             // its name: 3 + 40 + 1 is 44 entries. Counting the members alone would let it
             // through.
             fs::create_directories(sources / deep);
             writeFile(sources / deep / "f", "");
         },
         {"--no-recursion", "PelmoraPlumeo.app", "PelmoraPlumeo.app/Info.json", "PelmoraPlumeo.app/PelmoraPlumeo",
          deep + "/f"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Starts each case from a plain bundle, so that the files of one do not add to the count
        // of the next.
        fs::remove_all(app);
        makeBundle(app, "new");
        each.arrange();
        const std::string update = archive(each.members);
        // Keeps the archive under 65,536 bytes, so the refusal has to come from what it would
        // unpack to and not from its own size.
        ASSERT_LT(update.size(), std::size_t{64} << 10);

        EXPECT_EQ(limited.prepare(update, offeredBuild, runningBuild), tooLarge);

        EXPECT_EQ(namesIn(parent), std::vector<std::string>{"PelmoraPlumeo.app"}) << "nothing is left behind";
        EXPECT_NE(infoOf(bundle).find("\"old\""), std::string::npos);
    }
    // The counterpart: the same limited installer takes an ordinary update, so the refusals above
    // are not due to limits that nothing could meet.
    fs::remove_all(app);
    EXPECT_EQ(limited.prepare(goodArchive("new"), offeredBuild, runningBuild), std::nullopt) << "within the limits";
}

// The listing of an archive is kept only as far as one within the limits
// can reach; one that says more is refused, as what was not kept could not
// be checked.
TEST_F(BundleInstallerTest, AnArchiveListedAtGreaterLengthThanTheLimitsAllowIsRefused) {
    // The two members stay under ten entries and their contents far under the byte limit; it is
    // the length of the listing, with one name of 60,000 characters, that goes too far.
    BundleInstaller limited{bundle, "Pelmora Plumeo", {.bytes = 1 << 20, .entries = 10}};
    makeBundle(sources / "PelmoraPlumeo.app", "new");
    // Two members of two entries each, one named at 60,000 bytes.
    const std::string update = archive({"--no-recursion", "--transform=s,Info.json$," + std::string(60'000, 'x') + ",",
                                        "PelmoraPlumeo.app", "PelmoraPlumeo.app/Info.json"});

    EXPECT_EQ(limited.prepare(update, offeredBuild, runningBuild),
              "The update would unpack to far more than Pelmora Plumeo needs, so it was not installed. Pelmora "
              "Plumeo stays as it is; download the new version from its website instead.");
    EXPECT_EQ(namesIn(parent), std::vector<std::string>{"PelmoraPlumeo.app"}) << "nothing is left behind";
}

TEST_F(BundleInstallerTest, NoSetUserOrSetGroupBitIsKept) {
    const fs::path app = sources / "PelmoraPlumeo.app";
    makeBundle(app, "new");
    // 04755 is 0755 with the set-user bit, and 02755 below adds the set-group bit to a folder.
    fs::permissions(app / "PelmoraPlumeo", fs::perms(04755));
    fs::permissions(app / "icons", fs::perms(02755));

    ASSERT_EQ(installer.prepare(archive({"PelmoraPlumeo.app"}), offeredBuild, runningBuild), std::nullopt);
    ASSERT_EQ(installer.installPrepared(), std::nullopt);

    // 06000 covers both bits, so either of them left on the file or the folder makes the result
    // differ from 0.
    EXPECT_EQ(permissions(bundle / "PelmoraPlumeo") & 06000, 0u);
    EXPECT_EQ(permissions(bundle / "icons") & 06000, 0u);
}

}  // namespace
}  // namespace plumeo
