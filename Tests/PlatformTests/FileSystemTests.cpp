#include "Platform/FileSystem.hpp"

#include "Support/TestSupport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <system_error>

using testing_support::PlantedInPlace;
using testing_support::TemporaryFolder;
using testing_support::permissions;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

// The POSIX error that the call threw; 0 when it threw nothing.
int errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

std::string contents(const fs::path& file) { return platform::readWholeFile(file).value_or("<none>"); }

}  // namespace

// The names of these tests hold "NeverBlock": ctest stops them after a
// minute, so a call that blocked on a FIFO fails them instead of hanging.
struct PlantedCase {
    PlantedInPlace::Kind kind;
    int error;
    int errorReadingToo;  // of an open for reading and writing
};

void PrintTo(const PlantedCase& plantedCase, std::ostream* out) { *out << PlantedInPlace::name(plantedCase.kind); }

class OpenForWriting : public testing::TestWithParam<PlantedCase> {};

TEST_P(OpenForWriting, NeverBlocksNorFollowsAndRefusesWhatIsNoRegularFile) {
    TemporaryFolder folder;
    const fs::path file = folder.path() / "shared.jsonl";
    const PlantedInPlace planted(file, GetParam().kind);
    for (const int flags : {0, O_APPEND, O_TRUNC, O_RDWR}) {
        EXPECT_EQ(errorOf([&] { platform::openRegularFileForWriting(file, flags); }),
                  flags == O_RDWR ? GetParam().errorReadingToo : GetParam().error)
            << flags;
        EXPECT_EQ(errorOf([&] { platform::appendInOneWrite(file, "line\n"); }), GetParam().error);
    }
    EXPECT_TRUE(planted.stillThere());
    EXPECT_TRUE(planted.nothingReachedIt());
}

INSTANTIATE_TEST_SUITE_P(Planted, OpenForWriting,
                         // A FIFO opened for reading too needs no other reader:
                         // it opens, and is refused as no regular file.
                         testing::Values(PlantedCase{PlantedInPlace::Kind::fifo, ENXIO, EINVAL},
                                         PlantedCase{PlantedInPlace::Kind::fifoWithReader, EINVAL, EINVAL},
                                         PlantedCase{PlantedInPlace::Kind::link, ELOOP, ELOOP}),
                         [](const testing::TestParamInfo<PlantedCase>& info) {
                             return PlantedInPlace::name(info.param.kind);
                         });

TEST(OpenForWriting, RefusesAFolderAndAMissingFolder) {
    TemporaryFolder folder;
    EXPECT_EQ(errorOf([&] { platform::openRegularFileForWriting(folder.path(), 0); }), EISDIR);
    EXPECT_EQ(errorOf([&] { platform::openRegularFileForWriting(folder.path() / "missing/file", 0); }), ENOENT);
}

TEST(OpenForWriting, CreatesAPrivateFileOrOpensTheOneThereCloseOnExec) {
    TemporaryFolder folder;
    const fs::path file = folder.path() / "file";
    {
        const auto created = platform::openRegularFileForWriting(file, 0, 0600);
        ASSERT_TRUE(created);
        EXPECT_EQ(permissions(file), 0600);
        EXPECT_TRUE(::fcntl(created.get(), F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(::fcntl(created.get(), F_GETFL) & O_ACCMODE, O_WRONLY);
        EXPECT_TRUE(platform::writeAll(created.get(), "old contents"));
    }
    {
        // Without O_TRUNC or O_APPEND, writing starts at the beginning.
        const auto opened = platform::openRegularFileForWriting(file, 0);
        EXPECT_TRUE(platform::writeAll(opened.get(), "OLD"));
    }
    EXPECT_EQ(contents(file), "OLD contents");
    platform::openRegularFileForWriting(file, O_TRUNC);
    EXPECT_EQ(contents(file), "");
    const auto both = platform::openRegularFileForWriting(file, O_RDWR);
    EXPECT_EQ(::fcntl(both.get(), F_GETFL) & O_ACCMODE, O_RDWR);
}

TEST(AppendInOneWrite, CreatesThePrivateFileAndAddsToItsEnd) {
    TemporaryFolder folder;
    const fs::path file = folder.path() / "log.jsonl";
    platform::appendInOneWrite(file, "first\n");
    platform::appendInOneWrite(file, "second\n");
    EXPECT_EQ(contents(file), "first\nsecond\n");
    EXPECT_EQ(permissions(file), 0600);

    writeFile(folder.path() / "other", "kept\n");
    platform::appendInOneWrite(folder.path() / "other", "added\n", 0644);
    EXPECT_EQ(contents(folder.path() / "other"), "kept\nadded\n");
}
