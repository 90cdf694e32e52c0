/*
 * Drives BundleInstaller against real folders and archives made by the tar command. The fixture
 * sets up an installed bundle marked "old" and a separate sources folder; a test builds a new
 * bundle there, archives it, passes the bytes to prepare, and calls installPrepared to swap the
 * result in. The version in Info.json tells which bundle is in place, and the names in the parent
 * folder tell whether anything was left beside it. Two parameterized suites reuse the fixture, one
 * for bundles that may not be replaced and one for archives that must be refused.
 */
#include "PlumeoMenu/BundleInstaller.hpp"

#include "Platform/FileSystem.hpp"
#include "Support/TestSupport.hpp"

#include <signal.h>
#include <sys/stat.h>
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
using testing_support::ScopedUmask;
using testing_support::TemporaryFolder;
using testing_support::writeFile;
using testing_support::writeScript;
namespace fs = std::filesystem;

// Someone else: the owner of what the system installed, as far as a test
// running as root can show it (root may write anywhere).
constexpr uid_t anotherUser = 65534;

// A bundle folder as the build makes it, its Info.json naming the version.
void makeBundle(const fs::path& folder, const std::string& version) {
    fs::create_directories(folder / "icons");
    writeScript(folder / "PelmoraPlumeo", "exit 0\n");
    // Sets the mode outright, so that it does not depend on the umask.
    fs::permissions(folder / "PelmoraPlumeo", fs::perms(0755));
    // The raw string ends after the opening quote of the value, so "new" gives
    // {"CFBundleShortVersionString":"new"}.
    writeFile(folder / "Info.json", R"({"CFBundleShortVersionString":")" + version + "\"}\n");
}

// An unreadable file gives an empty text, so a search for a version fails the expectation instead
// of throwing.
std::string infoOf(const fs::path& bundle) { return platform::readWholeFile(bundle / "Info.json").value_or(""); }

// A bundle in a folder of its own, and a folder of sources that archives
// are made of with the tar command, as the update's maker would.
class BundleInstallerTest : public ::testing::Test {
public:
    // The members are initialized in this order, and the order matters: the umask is set before
    // anything is created, and each path is built from the ones above it.
    ScopedUmask umask{022};
    TemporaryFolder temporary;
    fs::path parent = temporary.path() / "lib";
    fs::path bundle = parent / "PelmoraPlumeo.app";
    fs::path sources = temporary.path() / "sources";
    fs::path archiveFile = temporary.path() / "update.tar.gz";
    // Constructed before SetUp makes the bundle, so at this moment the path does not exist yet.
    BundleInstaller installer{bundle};

    void SetUp() override {
        makeBundle(bundle, "old");
        // A marker that no new bundle has. It disappears only if the folder is replaced as a
        // whole, not if the update is unpacked over it.
        writeFile(bundle / "only-in-old", "");
        fs::create_directories(sources);
    }

    // The bytes of `tar -czf` run on the sources with the arguments.
    std::string archive(const std::vector<std::string>& arguments) {
        // -C makes the member names relative to the sources folder. The arguments follow it and
        // may be further tar options as well as members.
        std::vector<std::string> command{"tar", "-czf", archiveFile, "-C", sources};
        command.insert(command.end(), arguments.begin(), arguments.end());
        // Only records the failure; the test goes on with whatever bytes can be read.
        EXPECT_TRUE(runQuietly(command));
        return platform::readWholeFile(archiveFile).value_or("");
    }

    std::string goodArchive(const std::string& version) {
        // Writes over the bundle a former call left in the sources, so each archive holds just the
        // version asked for.
        makeBundle(sources / "PelmoraPlumeo.app", version);
        return archive({"PelmoraPlumeo.app"});
    }

    // Makes the bundle the system's: not writable and, for a test run as
    // root, whom access() lets write anything, another user's.
    void makeBundleTheSystems() {
        // Enough for an ordinary user, but root passes write checks whatever the mode, hence the
        // change of owner below.
        fs::permissions(bundle, fs::perms(0555));
        if (::geteuid() == 0) {
            // A failed ASSERT returns from this helper only, not from the test that called it.
            ASSERT_EQ(::lchown(bundle.c_str(), anotherUser, anotherUser), 0);
        }
    }

    void TearDown() override {
        // Lets the temporary folder go, also when not run as root.
        std::error_code error;
        // The error_code overload does not throw, which matters because some tests remove the
        // bundle.
        fs::permissions(parent, fs::perms(0755), error);
        fs::permissions(bundle, fs::perms(0755), error);
    }
};

TEST_F(BundleInstallerTest, AGoodArchiveIsPreparedBesideTheBundleThenSwappedIn) {
    EXPECT_TRUE(installer.canReplaceBundle());
    EXPECT_FALSE(installer.hasPrepared());

    // nullopt means success; a failure would be a sentence for the user.
    EXPECT_EQ(installer.prepare(goodArchive("new")), std::nullopt);
    EXPECT_TRUE(installer.hasPrepared());
    EXPECT_NE(infoOf(bundle).find("\"old\""), std::string::npos) << "prepare never touches the bundle";
    EXPECT_TRUE(fs::exists(bundle / "only-in-old"));

    EXPECT_EQ(installer.installPrepared(), std::nullopt);
    EXPECT_NE(infoOf(bundle).find("\"new\""), std::string::npos);
    EXPECT_FALSE(fs::exists(bundle / "only-in-old"));
    EXPECT_TRUE(platform::isExecutableFile(bundle / "PelmoraPlumeo"));
    // Neither the old bundle nor the folder the update was prepared in remains.
    EXPECT_EQ(namesIn(parent), std::vector<std::string>{"PelmoraPlumeo.app"});
    EXPECT_FALSE(installer.hasPrepared());
}

TEST_F(BundleInstallerTest, TheNewBundleKeepsThePermissionsTarGaveItUnderTheUmask) {
    // Archived under the fixture's umask of 022, before the stricter one below is set.
    const std::string update = goodArchive("new");
    {
        // In force for prepare alone: 0755 without the bits of 027 is 0750, and 0644 becomes 0640.
        // The swap runs under 022 again and must leave those modes as they are.
        ScopedUmask personal{027};
        ASSERT_EQ(installer.prepare(update), std::nullopt);
    }
    ASSERT_EQ(installer.installPrepared(), std::nullopt);

    EXPECT_EQ(permissions(bundle), 0750u);
    EXPECT_EQ(permissions(bundle / "PelmoraPlumeo"), 0750u);
    EXPECT_EQ(permissions(bundle / "Info.json"), 0640u);
}

TEST_F(BundleInstallerTest, ABundleNamedWithATrailingSlashIsReplacedAsWell) {
    // With a trailing slash, std::filesystem sees an empty filename() and takes the bundle itself
    // for the parent, so the path cannot be split as it stands.
    BundleInstaller slashed{bundle.string() + "/"};

    ASSERT_EQ(slashed.prepare(goodArchive("new")), std::nullopt);
    EXPECT_EQ(slashed.installPrepared(), std::nullopt);

    EXPECT_NE(infoOf(bundle).find("\"new\""), std::string::npos);
    EXPECT_EQ(namesIn(parent), std::vector<std::string>{"PelmoraPlumeo.app"});
}

TEST_F(BundleInstallerTest, MembersWithALeadingSlashAreUnpackedInsideNotAtTheRoot) {
    makeBundle(sources / "PelmoraPlumeo.app", "new");
    // The transform puts a slash before each stored name, and --absolute-names keeps tar from
    // stripping it again.
    const std::string update = archive({"--absolute-names", "--transform=s,^,/,", "PelmoraPlumeo.app"});
    // Proves that the archive really has the leading slashes; without them the test would pass
    // without testing anything. -P makes the listing show them.
    const auto listing = testing_support::runProcess("/bin/tar", {"-tzPf", archiveFile}, "");
    ASSERT_EQ(listing.output.rfind("/PelmoraPlumeo.app/", 0), 0u) << listing.output;

    EXPECT_EQ(installer.prepare(update), std::nullopt);
    EXPECT_EQ(installer.installPrepared(), std::nullopt);

    EXPECT_NE(infoOf(bundle).find("\"new\""), std::string::npos);
    EXPECT_FALSE(fs::exists("/PelmoraPlumeo.app"));
}

TEST_F(BundleInstallerTest, PreparingTwiceKeepsOnlyTheSecond) {
    ASSERT_EQ(installer.prepare(goodArchive("second-to-last")), std::nullopt);
    ASSERT_EQ(installer.prepare(goodArchive("last")), std::nullopt);
    // The bundle and a single update folder: the second prepare removed the first one's.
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
    // The bundle is complete, so it is not a missing file that keeps it from counting as prepared.
    makeBundle(leftover / "unpacked/PelmoraPlumeo.app", "half");
    EXPECT_FALSE(installer.hasPrepared());
    EXPECT_EQ(installer.installPrepared(), "No update is ready to be installed.");

    ASSERT_EQ(installer.prepare(goodArchive("new")), std::nullopt);

    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(installer.installPrepared(), std::nullopt);
    EXPECT_NE(infoOf(bundle).find("\"new\""), std::string::npos);
}

TEST_F(BundleInstallerTest, ALinkNamedLikeAnUpdateFolderIsNeverFollowed) {
    const fs::path elsewhere = temporary.path() / "elsewhere";
    // Behind the link lies a whole bundle, which would look ready to install if the link were
    // followed.
    makeBundle(elsewhere / "PelmoraPlumeo.app", "planted");
    const fs::path link = parent / ".PelmoraPlumeo.app.update-planted";
    fs::create_directory_symlink(elsewhere, link);

    EXPECT_FALSE(installer.hasPrepared());
    ASSERT_EQ(installer.prepare(goodArchive("new")), std::nullopt);
    EXPECT_EQ(installer.installPrepared(), std::nullopt);

    EXPECT_NE(infoOf(bundle).find("\"new\""), std::string::npos);
    // A real leftover folder is removed by the next prepare; a link of that name stays, and so
    // does what it points to.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(infoOf(elsewhere / "PelmoraPlumeo.app").find("\"planted\""), std::string::npos);
}

TEST_F(BundleInstallerTest, TheAppCanBeReplacedWhileItsExecutableRuns) {
    // cat answers each line, so it shows that it still runs from the old,
    // removed bundle.
    fs::copy_file("/bin/cat", bundle / "PelmoraPlumeo", fs::copy_options::overwrite_existing);
    testing_support::ChildProcess running((bundle / "PelmoraPlumeo").string(), {});
    running.writeLine("before");
    // Waiting for the echo makes sure that cat is running from the bundle before the swap begins.
    ASSERT_EQ(running.readLine(std::chrono::seconds(10)), "before");

    ASSERT_EQ(installer.prepare(goodArchive("new")), std::nullopt);
    EXPECT_EQ(installer.installPrepared(), std::nullopt);

    EXPECT_NE(infoOf(bundle).find("\"new\""), std::string::npos);
    // The old bundle is gone from the folder, yet Linux keeps a running executable's file until
    // its process ends.
    EXPECT_EQ(namesIn(parent), std::vector<std::string>{"PelmoraPlumeo.app"});
    running.writeLine("after");
    EXPECT_EQ(running.readLine(std::chrono::seconds(10)), "after");
    EXPECT_EQ(running.wait(), 0);
}

// A bundle that this user may not replace: prepare refuses it with a
// sentence and leaves everything as it was.
struct Unreplaceable {
    std::string name;
    // Takes the fixture, whose members are public for this reason. It may skip the test.
    std::function<void(BundleInstallerTest&)> arrange;
};

class UnreplaceableBundle : public BundleInstallerTest, public ::testing::WithParamInterface<Unreplaceable> {};

TEST_P(UnreplaceableBundle, IsRefusedAndLeftAlone) {
    const std::string update = goodArchive("new");
    GetParam().arrange(*this);
    // GTEST_SKIP inside arrange returns from the lambda only, so the test has to stop itself here.
    if (IsSkipped()) return;
    // Taken after arrange, which may itself change the names: one case adds real.app, another
    // removes the bundle.
    const std::vector<std::string> before = namesIn(parent);

    EXPECT_FALSE(installer.canReplaceBundle());
    EXPECT_EQ(installer.prepare(update), bundle.string() + " cannot be replaced by this user, so the update was not "
                                                            "installed.");

    EXPECT_EQ(namesIn(parent), before);
    EXPECT_FALSE(installer.hasPrepared());
    if (!fs::is_symlink(bundle) && fs::exists(bundle)) {
        EXPECT_NE(infoOf(bundle).find("\"old\""), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BundleInstaller, UnreplaceableBundle,
    ::testing::Values(
        Unreplaceable{"TheSystems", [](BundleInstallerTest& folders) { folders.makeBundleTheSystems(); }},
        Unreplaceable{"AnotherUsersThoughWritable",
                      [](BundleInstallerTest& folders) {
                          if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
                          // The mode stays as it was and root could write anyway, so ownership
                          // alone has to bring about the refusal.
                          ASSERT_EQ(::lchown(folders.bundle.c_str(), anotherUser, anotherUser), 0);
                      }},
        Unreplaceable{"InAFolderNotWritable",
                      [](BundleInstallerTest& folders) {
                          if (::geteuid() == 0) GTEST_SKIP() << "root may write in any folder";
                          // The bundle stays writable, but swapping it means renaming entries in
                          // its parent, which needs write permission there.
                          fs::permissions(folders.parent, fs::perms(0555));
                      }},
        Unreplaceable{"ALinkToABundle",
                      [](BundleInstallerTest& folders) {
                          // The target is a good bundle of the user's own; the link at the
                          // bundle's path is the only obstacle.
                          const fs::path real = folders.parent / "real.app";
                          fs::rename(folders.bundle, real);
                          fs::create_directory_symlink(real, folders.bundle);
                      }},
        Unreplaceable{"Missing", [](BundleInstallerTest& folders) { fs::remove_all(folders.bundle); }}),
    [](const auto& info) { return info.param.name; });

// The right to replace the bundle can be lost between the two calls, so installPrepared has to
// check it again and not rely on what prepare found.
TEST_F(BundleInstallerTest, ABundleThatBecameTheSystemsAfterPrepareIsNotSwapped) {
    ASSERT_EQ(installer.prepare(goodArchive("new")), std::nullopt);
    makeBundleTheSystems();

    EXPECT_EQ(installer.installPrepared(),
              bundle.string() + " cannot be replaced by this user, so the update was not installed.");

    EXPECT_NE(infoOf(bundle).find("\"old\""), std::string::npos);
    EXPECT_TRUE(fs::exists(bundle / "only-in-old"));
}

// An archive that is not a whole app: refused, the bundle untouched and
// nothing left beside it.
struct Refused {
    // The cases use designated initializers, which must follow the order of these fields; those
    // with a default may be left out.
    std::string name;
    std::string sentence;
    // Changes the new bundle in the sources folder before tar archives it.
    std::function<void(const fs::path& app)> alter = [](const fs::path&) {};
    // What tar archives from the sources folder, after its options.
    std::vector<std::string> members = {"PelmoraPlumeo.app"};
    // The archive's bytes, when they are not tar's.
    std::optional<std::string> bytes = std::nullopt;
};

// Three kinds of refusal: an archive that cannot be unpacked, one that unpacks but lacks a usable
// app, and one with a link that leads out.
const std::string notUnpacked = "The update could not be unpacked, so it was not installed.";
const std::string notTheApp = "The update does not hold the app.";
const std::string linkOut = "The update holds a link that leads outside the app.";

class RefusedArchive : public BundleInstallerTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedArchive, LeavesTheBundleAndItsFolderAsTheyWere) {
    const Refused& refused = GetParam();
    const fs::path app = sources / "PelmoraPlumeo.app";
    makeBundle(app, "new");
    // Runs on a complete new bundle, so that each case differs from a good archive only by its own
    // change.
    refused.alter(app);
    // Whether bytes is set decides, not what it holds; when it is set, tar is not run at all.
    const std::string update = refused.bytes ? *refused.bytes : archive(refused.members);

    EXPECT_EQ(installer.prepare(update), refused.sentence);

    EXPECT_NE(infoOf(bundle).find("\"old\""), std::string::npos);
    EXPECT_TRUE(fs::exists(bundle / "only-in-old"));
    // The folder used for unpacking must be cleared away on failure too.
    EXPECT_EQ(namesIn(parent), std::vector<std::string>{"PelmoraPlumeo.app"});
    EXPECT_FALSE(installer.hasPrepared());
    EXPECT_EQ(installer.installPrepared(), "No update is ready to be installed.");
}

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
                        // Resolved from icons, the first ".." reaches the app and the second is
                        // already outside it.
                        fs::create_symlink("../../../../etc/passwd", app / "icons/people");
                    }},
        // "here/.." reads as the bundle but is its parent, for here is the
        // bundle itself.
        Refused{.name = "ALinkClimbingOutThroughALinkToTheBundle",
                .sentence = linkOut,
                .alter =
                    [](const fs::path& app) {
                        fs::create_directory_symlink(".", app / "here");
                        fs::create_directory_symlink("here/..", app / "up");
                    }},
        Refused{.name = "AnExecutableLinkedToOneOutside",
                .sentence = linkOut,
                .alter =
                    [](const fs::path& app) {
                        fs::remove(app / "PelmoraPlumeo");
                        // /bin/sh exists and can run, so a check that the executable is runnable
                        // would pass through the link; only the check on links refuses it.
                        fs::create_symlink("/bin/sh", app / "PelmoraPlumeo");
                    }}),
    [](const auto& info) { return info.param.name; });

TEST_F(BundleInstallerTest, LinksThatStayInsideTheBundleAreKept) {
    makeBundle(sources / "PelmoraPlumeo.app", "new");
    fs::create_symlink("PelmoraPlumeo", sources / "PelmoraPlumeo.app/pelmora-plumeo");
    // Goes up from icons to the app and back down into icons, so ".." alone is no ground for
    // refusal. It also forms a loop, which a walk that followed links would not leave.
    fs::create_directory_symlink("../icons", sources / "PelmoraPlumeo.app/icons/again");

    ASSERT_EQ(installer.prepare(archive({"PelmoraPlumeo.app"})), std::nullopt);
    ASSERT_EQ(installer.installPrepared(), std::nullopt);

    // The link is still a link with its own text, not a copy of its target.
    EXPECT_EQ(fs::read_symlink(bundle / "pelmora-plumeo"), "PelmoraPlumeo");
    // Being relative, the link still finds the executable after the bundle has moved to its final
    // place.
    EXPECT_TRUE(platform::isExecutableFile(bundle / "pelmora-plumeo"));
}

}  // namespace
}  // namespace plumeo
