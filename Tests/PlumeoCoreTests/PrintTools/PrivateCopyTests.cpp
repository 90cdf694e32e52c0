// The folder of the private copies: opened once, judged through its
// descriptor, and refused with the folder and the cause named.

#include "PlumeoCore/PrintTools/PrivateCopy.hpp"

#include "Platform/FileSystem.hpp"
#include "Support/TestSupport.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using plumeo::CopiesFolder;
using plumeo::CopyRefusal;
using testing_support::TemporaryFolder;

namespace {

namespace fs = std::filesystem;

// The owner given to the folder in the othersFolder case, which needs the right to chown.
constexpr uid_t anotherUser = 65534;  // nobody

// A small file system of its own, mounted for the life of the object; not
// mounted when this process may not mount one (then the test is skipped).
class SmallFileSystem {
public:
    // Makes the mount point itself, so the parent of at must already exist. When the mount is
    // refused the plain folder stays and mounted_ is false; a caller has to ask mounted() before
    // relying on the size limit.
    explicit SmallFileSystem(const fs::path& at) : at_(at) {
        fs::create_directory(at_);
        // 64 KiB is far less than the PDF of the "full" case, so writing the copy runs out of
        // room.
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
    }
    ~SmallFileSystem() {
        // MNT_DETACH takes the mount out of the tree at once, even if a descriptor on it is still
        // open, so the temporary folder beneath can be removed.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same place a second time.
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    // Remounts in place with the same options. Whatever the test needs on the file system has to
    // be made before this call.
    bool makeReadOnly() const {
        return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k,mode=0700") == 0;
    }

private:
    fs::path at_;
    bool mounted_ = false;
};

// Success becomes a text too, so a copy that should have been refused shows up as a readable
// mismatch in EXPECT_EQ.
std::string refusalText(const std::variant<platform::OwnedDescriptor, CopyRefusal>& copied) {
    if (const auto* refused = std::get_if<CopyRefusal>(&copied)) return refused->reply();
    return "<copied>";
}

std::string expectedReply(const fs::path& folder, const std::string& cause) {
    return "Pelmora Plumeo could not keep its private copy of the PDF in " + folder.string() + ": " + cause +
           ". Nothing was printed. Ask the user to make room on that disk, or to make that folder one of their "
           "own that they can write to, then print again.";
}

// The name does more than label the case: "full" and "readOnly" make the test mount a small file
// system, and "othersFolder" changes the mode expected at the end. Renaming one of them changes
// what is tested.
struct RefusedFolder {
    std::string name;
    // Puts what stands at the copies' folder; false when this machine
    // cannot (the case is then skipped).
    std::function<bool(const fs::path& copies)> place;
    // Stands between ": " and ". Nothing was printed" in the reply, so it has no full stop of its
    // own.
    std::string cause;
};

class RefusedFolders : public testing::TestWithParam<RefusedFolder> {};

}  // namespace

// The refusal may come from opening the folder or, when that succeeds, from writing the copy. Both
// ways end in reply, so one comparison serves every case.
TEST_P(RefusedFolders, AreNamedWithTheirCauseAndTakeNoCopy) {
    TemporaryFolder scratch;
    const fs::path copies = scratch.path() / "cache/co.pelmora.plumeo";
    // Declared after scratch and so destroyed before it: the mount is gone by the time the
    // temporary folder is removed.
    std::optional<SmallFileSystem> small;
    if (GetParam().name == "full" || GetParam().name == "readOnly") {
        // Mounted on the parent, so that the copies' folder lies within the small file system. The
        // folder is then made by hand, because nothing can be created there after the remount.
        small.emplace(scratch.path() / "cache");
        if (!small->mounted()) GTEST_SKIP() << "no file system of its own can be mounted here";
        fs::create_directory(copies);
        fs::permissions(copies, fs::perms(0700));
        if (GetParam().name == "readOnly" && !small->makeReadOnly()) GTEST_SKIP() << "cannot remount read-only";
    } else {
        fs::create_directory(scratch.path() / "cache");
    }
    if (!GetParam().place(copies)) GTEST_SKIP() << "this case needs the superuser";
    // Looks at the link itself rather than its target. Where the parent is a file, the type is
    // not_found, here and in the later comparison alike.
    const auto before = fs::symlink_status(copies);

    std::string reply;
    const auto opened = CopiesFolder::open(copies);
    if (const auto* refused = std::get_if<CopyRefusal>(&opened)) {
        reply = refused->reply();
    } else {
        // 9 + 262144 = 262153 bytes, about four times what the 64 KiB mount holds. The source is
        // written to scratch, outside the mount, so that only the copy can fail for want of room.
        const std::string pdf = "%PDF-1.7\n" + std::string(256 * 1024, '%');
        testing_support::writeFile(scratch.path() / "large.pdf", pdf);
        const platform::OwnedDescriptor source(::open((scratch.path() / "large.pdf").c_str(), O_RDONLY | O_CLOEXEC));
        reply = refusalText(std::get<CopiesFolder>(opened).copyOf(source.get()));
    }

    EXPECT_EQ(reply, expectedReply(copies, GetParam().cause));
    // Neither used nor replaced.
    EXPECT_EQ(fs::symlink_status(copies).type(), before.type());
    // False for a file or a link, so only a real folder is looked into.
    if (fs::is_directory(fs::symlink_status(copies))) {
        EXPECT_TRUE(fs::is_empty(copies));
        // A folder of another user keeps its 0755; only one of the user's own is narrowed, as the
        // next test shows.
        EXPECT_EQ(testing_support::permissions(copies) & 0777, GetParam().name == "othersFolder" ? 0755u : 0700u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedFolders,
    testing::Values(
        RefusedFolder{"othersFolder",
                      [](const fs::path& copies) {
                          fs::create_directory(copies);
                          fs::permissions(copies, fs::perms(0755));
                          // Fails without the privilege to give files away, and the case is then
                          // skipped.
                          return ::chown(copies.c_str(), anotherUser, anotherUser) == 0;
                      },
                      "the folder belongs to another user"},
        RefusedFolder{"fileInTheCachesPlace",
                      [](const fs::path& copies) {
                          // The test has already made this folder; it must go before a file can
                          // take its name.
                          fs::remove(copies.parent_path());
                          testing_support::writeFile(copies.parent_path(), "");
                          return true;
                      },
                      "Not a directory"},
        RefusedFolder{"fileInItsPlace",
                      [](const fs::path& copies) {
                          testing_support::writeFile(copies, "");
                          return true;
                      },
                      "Not a directory"},
        RefusedFolder{"linkInItsPlace",
                      [](const fs::path& copies) {
                          // The target is a private folder of the user's own, so that being
                          // reached through a link is the only thing wrong with it.
                          fs::create_directory(copies.parent_path() / "elsewhere");
                          fs::permissions(copies.parent_path() / "elsewhere", fs::perms(0700));
                          fs::create_directory_symlink("elsewhere", copies);
                          return true;
                      },
                      "the folder is a link to another place"},
        RefusedFolder{"full", [](const fs::path&) { return true; }, "No space left on device"},
        RefusedFolder{"readOnly", [](const fs::path&) { return true; }, "Read-only file system"}),
    [](const testing::TestParamInfo<RefusedFolder>& info) { return info.param.name; });

TEST(CopiesFolder, OneOfTheUsersOwnThatOthersCanEnterIsNarrowedAndUsed) {
    for (const unsigned mode : {0755u, 0777u, 0711u}) {
        // Printed in decimal on failure: 0755 shows as 493, 0777 as 511 and 0711 as 457.
        SCOPED_TRACE(mode);
        TemporaryFolder scratch;
        const fs::path copies = scratch.path() / "co.pelmora.plumeo";
        fs::create_directory(copies);
        fs::permissions(copies, fs::perms(mode));

        const auto opened = CopiesFolder::open(copies);

        // The message is built only when the assertion fails, so std::get never meets the wrong
        // alternative.
        ASSERT_TRUE(std::holds_alternative<CopiesFolder>(opened)) << std::get<CopyRefusal>(opened).reply();
        EXPECT_EQ(testing_support::permissions(copies), 0700u);
        EXPECT_TRUE(std::holds_alternative<platform::OwnedDescriptor>(std::get<CopiesFolder>(opened).newFile()));
    }
}

TEST(CopiesFolder, IsMadeWithItsMissingParentsForTheUserAlone) {
    TemporaryFolder scratch;
    const fs::path copies = scratch.path() / "home/.cache/co.pelmora.plumeo";
    // With no umask to take bits away, the 0700 below can only come from the modes the code asks
    // for.
    const testing_support::ScopedUmask open(0);

    ASSERT_TRUE(std::holds_alternative<CopiesFolder>(CopiesFolder::open(copies)));

    EXPECT_EQ(testing_support::permissions(copies), 0700u);
    EXPECT_EQ(testing_support::permissions(copies.parent_path()), 0700u);
    EXPECT_EQ(testing_support::permissions(copies.parent_path().parent_path()), 0700u);
}

// Whatever is put at the folder's path once it is open, a copy goes into the
// folder that was judged: another user who can write where the folder
// lies, and swaps it for a link to a place of theirs, gets nothing there.
TEST(CopiesFolder, SwappedForALinkAfterItWasOpenedItIsStillTheOneThatHoldsTheCopies) {
    TemporaryFolder scratch;
    const fs::path copies = scratch.path() / "co.pelmora.plumeo";
    const fs::path theirs = scratch.path() / "theirs";
    fs::create_directory(theirs);
    const auto opened = CopiesFolder::open(copies);
    ASSERT_TRUE(std::holds_alternative<CopiesFolder>(opened));

    // A rename keeps the folder itself, so a descriptor opened earlier still refers to it under
    // its new name.
    fs::rename(copies, scratch.path() / "moved");
    fs::create_directory_symlink(theirs, copies);
    auto made = std::get<CopiesFolder>(opened).newFile();

    ASSERT_TRUE(std::holds_alternative<platform::OwnedDescriptor>(made)) << refusalText(made);
    const auto& copy = std::get<platform::OwnedDescriptor>(made);
    struct stat file {};
    struct stat folder {};
    ASSERT_EQ(::fstat(copy.get(), &file), 0);
    ASSERT_EQ(::stat((scratch.path() / "moved").c_str(), &folder), 0);
    EXPECT_EQ(file.st_dev, folder.st_dev);
    // The kernel gives the open file's present path, which therefore contains "moved" and not the
    // name the folder was opened by.
    const std::string shownAs = fs::read_symlink(copy.procPath()).string();
    // The closing slash keeps a sibling whose name merely begins with "moved" from matching.
    EXPECT_TRUE(shownAs.starts_with((scratch.path() / "moved").string() + "/")) << shownAs;
    EXPECT_TRUE(fs::is_empty(theirs));
}
