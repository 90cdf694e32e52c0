/*
 * Exercises the file calls of the platform layer on real files in temporary folders: opening for
 * writing, appending, reading with a limit, creating new files and copying files with holes.
 * Failures are compared as POSIX error numbers, which errorOf takes from the thrown exception.
 * FIFOs, links, folders and devices stand where a regular file is expected, to show that a call
 * refuses them without waiting or changing what they lead to. The copy tests build files from
 * stretches of data and holes, then compare size, bytes and storage between source and copy.
 */
#include "Platform/FileSystem.hpp"

#include "Support/TestSupport.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

using testing_support::PlantedInPlace;
using testing_support::TemporaryFolder;
using testing_support::permissions;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

// The POSIX error that the call threw; 0 when it threw nothing.
int errorOf(const std::function<void()>& call) {
    // Just system_error is caught; another exception passes through and fails the test, rather
    // than being taken for success.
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
    // The error of an open for writing alone, and of an append.
    int error;
    int errorReadingToo;  // of an open for reading and writing
};

// GoogleTest finds this by the type's namespace, so it has to stay in the same one as PlantedCase.
// Without it, a failure would show the raw bytes of the case.
void PrintTo(const PlantedCase& plantedCase, std::ostream* out) { *out << PlantedInPlace::name(plantedCase.kind); }

class OpenForWriting : public testing::TestWithParam<PlantedCase> {};

TEST_P(OpenForWriting, NeverBlocksNorFollowsAndRefusesWhatIsNoRegularFile) {
    TemporaryFolder folder;
    const fs::path file = folder.path() / "shared.jsonl";
    const PlantedInPlace planted(file, GetParam().kind);
    // These flags are added to the function's own; without O_RDWR the file is opened for writing
    // alone.
    for (const int flags : {0, O_APPEND, O_TRUNC, O_RDWR}) {
        EXPECT_EQ(errorOf([&] { platform::openRegularFileForWriting(file, flags); }),
                  flags == O_RDWR ? GetParam().errorReadingToo : GetParam().error)
            << flags;
        EXPECT_EQ(errorOf([&] { platform::appendInOneWrite(file, "line\n"); }), GetParam().error);
    }
    // The right error is not enough: the call must also not have replaced the planted thing or
    // written through it.
    EXPECT_TRUE(planted.stillThere());
    EXPECT_TRUE(planted.nothingReachedIt());
}

// A FIFO with no reader fails a non-blocking open for writing with ENXIO. With a reader the open
// succeeds, and it is the check for a regular file that gives EINVAL. A link in the last place is
// not followed, hence ELOOP.
INSTANTIATE_TEST_SUITE_P(Planted, OpenForWriting,
                         // A FIFO opened for reading too needs no other reader:
                         // it opens, and is refused as no regular file.
                         testing::Values(PlantedCase{PlantedInPlace::Kind::fifo, ENXIO, EINVAL},
                                         PlantedCase{PlantedInPlace::Kind::fifoWithReader, EINVAL, EINVAL},
                                         PlantedCase{PlantedInPlace::Kind::link, ELOOP, ELOOP}),
                         [](const testing::TestParamInfo<PlantedCase>& info) {
                             // Becomes the end of the test's name, so it must be unique and hold
                             // only letters, digits and underscores.
                             return PlantedInPlace::name(info.param.kind);
                         });

TEST(OpenForWriting, RefusesAFolderAndAMissingFolder) {
    TemporaryFolder folder;
    // The kernel itself refuses to open a folder for writing, so the error is EISDIR and not the
    // EINVAL of other things that are no regular file.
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
        // Overwrites the first three bytes and leaves the rest: "old contents" becomes "OLD
        // contents".
        EXPECT_TRUE(platform::writeAll(opened.get(), "OLD"));
    }
    EXPECT_EQ(contents(file), "OLD contents");
    // The returned descriptor is closed at once; opening with O_TRUNC is what empties the file.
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
    // No mode was passed above, so this is the default.
    EXPECT_EQ(permissions(file), 0600);

    writeFile(folder.path() / "other", "kept\n");
    platform::appendInOneWrite(folder.path() / "other", "added\n", 0644);
    EXPECT_EQ(contents(folder.path() / "other"), "kept\nadded\n");
}

// Named NeverBlock: a read that waited on the FIFO would hang its caller.
TEST(ReadRegularFile, NeverBlocksAndRefusesWhatIsNoRegularFile) {
    TemporaryFolder folder;
    const fs::path fifo = folder.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A relative target is looked up from the link's own folder, so this leads to the FIFO beside
    // it. The next link leads to itself.
    fs::create_symlink("fifo", folder.path() / "linkToFifo");
    fs::create_symlink("loop", folder.path() / "loop");
    fs::create_symlink("missing", folder.path() / "dangling");
    auto errorReading = [](const fs::path& file) {
        return errorOf([&] { platform::readRegularFile(file, 1 << 20); });
    };
    EXPECT_EQ(errorReading(fifo), EINVAL);
    // Unlike opening for writing, reading follows links: the error is that of the FIFO at the end,
    // not ELOOP.
    EXPECT_EQ(errorReading(folder.path() / "linkToFifo"), EINVAL);
    // A read to the end would never finish here, so the device has to be refused before any
    // reading.
    EXPECT_EQ(errorReading("/dev/zero"), EINVAL);
    EXPECT_EQ(errorReading(folder.path()), EINVAL);
    EXPECT_EQ(errorReading(folder.path() / "loop"), ELOOP);
    EXPECT_EQ(errorReading(folder.path() / "dangling"), ENOENT);
    EXPECT_EQ(errorReading(folder.path() / "missing"), ENOENT);
}

TEST(ReadRegularFile, GivesTheWholeFileUpToTheLimit) {
    TemporaryFolder folder;
    const fs::path file = folder.path() / "file";
    const std::string large(200000, 'x');
    writeFile(file, large);
    EXPECT_EQ(platform::readRegularFile(file, large.size()), large);
    // The limit itself is allowed: 200000 bytes pass with a limit of 200000 and fail with 199999.
    EXPECT_EQ(errorOf([&] { platform::readRegularFile(file, large.size() - 1); }), EFBIG);
    writeFile(file, "");
    EXPECT_EQ(platform::readRegularFile(file, 0), "");
    // A file whose size says nothing of what it holds is held to the limit
    // as it is read.
    EXPECT_EQ(errorOf([&] { platform::readRegularFile("/proc/self/status", 10); }), EFBIG);
    // Files in /proc report a size of 0, so a reader that trusted the size would return nothing.
    EXPECT_NE(platform::readRegularFile("/proc/self/status", 1 << 20).find("Pid:"), std::string::npos);
}

TEST(WriteNewFile, HasExactlyTheModeWhateverTheUmaskAndReplacesNothing) {
    TemporaryFolder folder;
    {
        // With this umask a plain open would turn 0666 into 0644, so the mode must be set apart
        // from the creation.
        const testing_support::ScopedUmask umask(022);
        platform::writeNewFile(folder.path() / "wide", "wide", 0666);
    }
    {
        // With nothing masked, the file must still not become wider than asked.
        const testing_support::ScopedUmask umask(0);
        platform::writeNewFile(folder.path() / "narrow", "narrow", 0600);
    }
    EXPECT_EQ(permissions(folder.path() / "wide"), 0666u);
    EXPECT_EQ(permissions(folder.path() / "narrow"), 0600u);
    EXPECT_EQ(contents(folder.path() / "wide"), "wide");

    fs::create_symlink("narrow", folder.path() / "link");
    EXPECT_EQ(errorOf([&] { platform::writeNewFile(folder.path() / "wide", "new"); }), EEXIST);
    // The link's name counts as taken. Were the link followed, "new" would end up in "narrow",
    // which is checked below.
    EXPECT_EQ(errorOf([&] { platform::writeNewFile(folder.path() / "link", "new"); }), EEXIST);
    EXPECT_EQ(contents(folder.path() / "wide"), "wide");
    EXPECT_EQ(contents(folder.path() / "narrow"), "narrow");
    EXPECT_EQ(errorOf([&] { platform::writeNewFile(folder.path() / "missing/file", "new"); }), ENOENT);
}

namespace {

// A stretch of a file: bytes written, or a hole of that length.
struct Stretch {
    bool data;
    off_t length;
};

struct LayoutCase {
    std::string name;
    std::vector<Stretch> stretches;
};

// Writes the stretches into the empty file, holes by skipping them; the
// size is set last, so that a hole at the end stays a hole.
void writeStretches(int descriptor, const std::vector<Stretch>& stretches) {
    off_t offset = 0;
    for (const Stretch& stretch : stretches) {
        if (stretch.data) {
            std::string bytes(static_cast<std::size_t>(stretch.length), '\0');
            // Gives the values 1 to 251 and never 0, so data cannot pass for a hole. As 251 does
            // not divide a block's size, blocks differ: the byte at 4096 is 81, the one at 0 is 1.
            // A block copied to the wrong place is thus noticed.
            for (std::size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<char>(index % 251 + 1);
            ASSERT_EQ(::pwrite(descriptor, bytes.data(), bytes.size(), offset), stretch.length);
        }
        // A hole is made by moving on without writing.
        offset += stretch.length;
    }
    // For 4096 bytes and then a hole of 8 MiB the size becomes 8392704; without this the file
    // would end at 4096.
    ASSERT_EQ(::ftruncate(descriptor, offset), 0);
}

struct Layout {
    std::string bytes;
    off_t size = -1;
    off_t allocated = -1;  // bytes of storage the file takes
};

Layout layoutOf(int descriptor) {
    Layout layout;
    struct stat status {};
    // The sizes stay at -1, which no real file has.
    if (::fstat(descriptor, &status) != 0) return layout;
    layout.size = status.st_size;
    // On Linux st_blocks counts units of 512 bytes, whatever the file system's block size.
    layout.allocated = status.st_blocks * 512;
    layout.bytes.resize(static_cast<std::size_t>(status.st_size));
    // Holes read as zeros, so the bytes cover the whole length. A short read leaves a marker
    // instead of a half-filled text.
    if (::pread(descriptor, layout.bytes.data(), layout.bytes.size(), 0) != status.st_size) layout.bytes = "<unread>";
    return layout;
}

}  // namespace

TEST(CopyWholeFile, CopiesEveryByteAndTakesNoRoomForTheHoles) {
    // 8 MiB, far more than the 64 KiB of slack allowed below, so that a hole written out as zeros
    // cannot go unnoticed.
    constexpr off_t hole = off_t{8} << 20;
    const std::vector<LayoutCase> cases{
        {"no holes", {{true, 300000}}},
        {"a hole in the middle", {{true, 4096}, {false, hole}, {true, 4096}}},
        {"a hole at the end", {{true, 4096}, {false, hole}}},
        {"a hole at the start", {{false, hole}, {true, 100}}},
        {"data and holes in turn", {{true, 1 << 20}, {false, hole}, {true, 70000}, {false, hole}, {true, 10}}},
        {"only a hole", {{false, hole}}},
        {"an empty file", {}},
    };
    TemporaryFolder sources;
    TemporaryFolder copies;
    for (const auto& given : cases) {
        SCOPED_TRACE(given.name);
        const auto file = sources.path() / "source";
        // Starts each case with a new file, so that no storage of the case before counts towards
        // this one.
        fs::remove(file);
        writeFile(file, "");
        const platform::OwnedDescriptor source(::open(file.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(source);
        writeStretches(source.get(), given.stretches);
        const Layout original = layoutOf(source.get());

        // An unnamed file on disk, as a print's copy, and one in memory, as
        // a module's: another file system than the source's.
        std::vector<std::pair<std::string, platform::OwnedDescriptor>> destinations;
        destinations.emplace_back("an unnamed file", platform::createUnnamedFile(copies.path()));
        destinations.emplace_back("a memory file", platform::OwnedDescriptor(::memfd_create("copy", MFD_CLOEXEC)));
        for (const auto& [kind, destination] : destinations) {
            SCOPED_TRACE(kind);
            ASSERT_TRUE(destination);
            // Wherever the source's offset stands.
            ASSERT_GE(::lseek(source.get(), 0, SEEK_END), 0);

            ASSERT_TRUE(platform::copyWholeFile(source.get(), destination.get())) << std::strerror(errno);

            const Layout copied = layoutOf(destination.get());
            EXPECT_EQ(copied.size, original.size);
            // Compared as a truth value, since EXPECT_EQ would print megabytes of text on a
            // failure.
            EXPECT_TRUE(copied.bytes == original.bytes);
            // File systems hand out storage in different portions, so the copy may take a little
            // more. For the file that is only a hole, one written out in full would take 8 MiB and
            // fail.
            EXPECT_LE(copied.allocated, original.allocated + 64 * 1024);
        }
    }
}
