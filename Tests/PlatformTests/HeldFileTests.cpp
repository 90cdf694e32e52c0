/*
 * Checks how an open file is passed from a parent process to its child: an environment variable
 * named after the file carries either a descriptor number or the reason why there is none. The
 * tests play both sides within one process, putting such a variable in place with
 * ScopedEnvironment and reading it back with handedDown. The last test takes a held file one step
 * further, to the lookup of a symbol in a module, which depends on the module's build ID.
 */
#include "Platform/HeldFile.hpp"

#include "Platform/HeldModule.hpp"
#include "Support/TestSupport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using testing_support::ScopedEnvironment;
using testing_support::TemporaryFolder;

// A descriptor as a parent hands it down: open, without close-on-exec.
platform::OwnedDescriptor inherited(const std::filesystem::path& file) {
    return platform::OwnedDescriptor(::open(file.c_str(), O_RDONLY));
}

std::string variableOf(const std::string& name) { return platform::HeldFile::variableFor(name); }

}  // namespace

TEST(HeldFile, AFileHandedDownIsHeldAndCloseOnExecAgain) {
    TemporaryFolder folder;
    testing_support::writeFile(folder.path() / "module.so", "held");
    auto descriptor = inherited(folder.path() / "module.so");
    const ScopedEnvironment handed(variableOf("module.so"), std::to_string(descriptor.get()));

    const auto held = platform::HeldFile::handedDown("module.so");
    descriptor.release();  // now the held file's
    EXPECT_EQ(held.failure(), "");
    ASSERT_GE(held.descriptor(), 0);
    // The descriptor came in without the flag, so handedDown must have set it. Without it, a
    // program run later by this process would inherit the file unasked.
    EXPECT_NE(::fcntl(held.descriptor(), F_GETFD) & FD_CLOEXEC, 0);
    char bytes[4];
    EXPECT_EQ(::pread(held.descriptor(), bytes, sizeof bytes, 0), 4);
    EXPECT_EQ(std::string(bytes, 4), "held");

    // Handed down again: the same descriptor, passed to the child as its
    // first after standard error.
    const auto again = platform::handDown({&held});
    EXPECT_EQ(again.environment, std::vector<std::string>{variableOf("module.so") + "=3"});
    EXPECT_EQ(again.descriptors, std::vector<int>{held.descriptor()});
}

TEST(HeldFile, AFileNotHeldIsHandedDownAsItsReason) {
    const auto missing = platform::HeldFile::besideProgram("no-such-module.so");
    EXPECT_EQ(missing.descriptor(), -1);
    EXPECT_EQ(missing.failure(), "no-such-module.so: No such file or directory");

    const auto handed = platform::handDown({&missing});
    EXPECT_TRUE(handed.descriptors.empty());
    ASSERT_EQ(handed.environment.size(), 1u);
    const std::string& entry = handed.environment[0];
    // The first equals sign ends the name, so one within the reason would stay part of the value.
    const size_t equals = entry.find('=');
    const ScopedEnvironment inChild(entry.substr(0, equals), entry.substr(equals + 1));
    const auto inTheChild = platform::HeldFile::handedDown("no-such-module.so");
    EXPECT_EQ(inTheChild.descriptor(), -1);
    EXPECT_EQ(inTheChild.failure(), missing.failure());
}

TEST(HeldFile, OnlyARegularFileIsTakenAsHandedDown) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const platform::OwnedDescriptor reading(ends[0]), writing(ends[1]);
    // One value is an open descriptor of the wrong kind, a pipe; the other is a number far above
    // those opened here. Both must end in the same message, with the number in it.
    for (const std::string& value : {std::to_string(ends[0]), std::string("999999")}) {
        const ScopedEnvironment handed(variableOf("module.so"), value);
        const auto held = platform::HeldFile::handedDown("module.so");
        EXPECT_EQ(held.descriptor(), -1);
        EXPECT_EQ(held.failure(), "module.so was not handed down: descriptor " + value + " is no regular file");
    }
}

TEST(HeldModule, AModuleOfAnotherBuildIsRefusedBeforeAnythingInItRuns) {
    // Its constructor would end this test's process at once.
    auto descriptor = inherited(SAMPLE_MODULE);
    // Released because handedDown takes the number over; with two owners it would be closed twice.
    const ScopedEnvironment handed(variableOf("sample.so"), std::to_string(descriptor.release()));
    const auto held = platform::HeldFile::handedDown("sample.so");
    // The ID is well formed, 40 hexadecimal digits, but not the sample's, so the refusal comes
    // from the comparison.
    const auto symbol = platform::symbolOfHeldModule(held, "0123456789abcdef0123456789abcdef01234567", "anything");
    EXPECT_EQ(symbol.address, nullptr);
    EXPECT_EQ(symbol.failure.rfind("sample.so is of another build (build ID ", 0), 0u) << symbol.failure;
}
