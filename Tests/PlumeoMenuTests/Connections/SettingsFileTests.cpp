/*
 * Checks, on real files in a temporary folder, how a settings file is read, edited, backed up and
 * replaced. Each test puts something at the settings path, builds a SettingsFile for it and passes
 * change() an edit, a function from the old text to the new; it then compares the result, the
 * bytes, the mode bits and the names left in the folder. The step that swaps two names can be
 * passed in, so tests can refuse it, fail it or look at the folder at that moment. Edits note the
 * texts they receive in the fixture's list, which shows how often a change read the file anew.
 */
#include "PlumeoMenu/Connections/SettingsFile.hpp"

#include "Platform/FileSystem.hpp"
#include "Support/TestSupport.hpp"

#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace plumeo {
namespace {

using testing_support::namesIn;
using testing_support::permissions;
using testing_support::ScopedUmask;
using testing_support::TemporaryFolder;
using testing_support::writeFile;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// A missing or unreadable file becomes a marker text, so a comparison fails with a readable
// message instead of on an empty optional.
std::string contents(const fs::path& file) { return platform::readWholeFile(file).value_or("<none>"); }

// Expected wording when the file is refused at reading. The description is a phrase of the app's
// own or the system's text for an error, such as "File too large".
std::string reading(const fs::path& url, const std::string& description) {
    return url.string() + " could not be read: " + description + ". It was not changed.";
}

// Expected wording for a failure after the read. Tests tell from the choice between this and
// reading() how far a change got.
std::string writing(const fs::path& url, const std::string& description) {
    return url.string() + " could not be written: " + description + ".";
}

// A result pairs an optional problem with whether the file was written. A default Result{} is the
// third outcome: no problem, yet nothing written, as when the edit returns no text.
SettingsFile::Result failed(const std::string& message) { return {SettingsFile::Problem{message}, false}; }
const SettingsFile::Result written{std::nullopt, true};

// Tells a replaced file from one rewritten in place, since writing into a file keeps its inode
// number. stat follows links, so for a link this is the number of the file it leads to.
ino_t inode(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return status.st_ino;
}

// Swaps the two names in one atomic step, so neither is ever absent. Both must exist on the same
// file system; on failure errno holds the reason.
bool realExchange(const fs::path& first, const fs::path& second) {
    return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0;
}

// An exchange as a file system that cannot swap two names gives it.
SettingsFile::Exchange refusing(int error, int* calls = nullptr) {
    // The error and the pointer are captured by value, so the counter itself must outlive the
    // returned function. errno is set last, right before the false that sends the caller to look
    // at it.
    return [error, calls](const fs::path&, const fs::path&) {
        if (calls != nullptr) ++*calls;
        errno = error;
        return false;
    };
}

// The name a change gives its temporary file beside the real file: a new
// random UUID in upper case after the real file's name.
bool isTemporaryNameOf(const std::string& name, const std::string& realName) {
    // For config.toml the name must begin with ".config.toml.pelmora-plumeo-".
    const std::string prefix = "." + realName + ".pelmora-plumeo-";
    if (!name.starts_with(prefix)) return false;
    const std::string id = name.substr(prefix.size());
    // A UUID has 32 hexadecimal digits and 4 dashes, 36 characters. Index 14 opens the third group
    // (8 + 1 + 4 + 1) and holds the version, 4 for a random one. The length is tested first, so
    // that index exists.
    if (id.size() != 36 || id[14] != '4') return false;
    for (std::size_t index = 0; index < id.size(); ++index) {
        const bool dash = index == 8 || index == 13 || index == 18 || index == 23;
        // The cast matters because isxdigit and islower are undefined for negative values, which a
        // plain char can have.
        const bool hexadecimal = std::isxdigit(static_cast<unsigned char>(id[index])) != 0 &&
                                 std::islower(static_cast<unsigned char>(id[index])) == 0;
        if (dash ? id[index] != '-' : !hexadecimal) return false;
    }
    return true;
}

// Runs the call where permission bits hold: in this process when it is no
// superuser's, else in a child that gives up the superuser's rights for
// those of the user nobody, who is given the folder first. The text that
// the call gave.
std::string whereRightsHold(const fs::path& folder, const std::function<std::string()>& call) {
    // Without superuser rights the call runs here and can touch the test's variables. In the
    // forked branch it works on a copy of memory, so only the returned text and changes on disk
    // reach the test. Callers must therefore report through the text.
    if (::geteuid() != 0) return call();
    constexpr uid_t nobody = 65534;
    // Ownership changes before the fork, while this process still has the right to do so. lchown
    // changes a link itself, not what it leads to, so nothing outside the folder changes hands.
    EXPECT_EQ(::lchown(folder.c_str(), nobody, nobody), 0);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        EXPECT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
    }
    testing_support::Pipe pipe;
    const pid_t child = ::fork();
    if (child == 0) {
        // The groups go first: once setuid has given up the superuser's rights, the process may no
        // longer change them. Status 2 makes the parent's check on the exit status fail. _exit
        // ends the child without running the test program's exit handlers a second time.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
        pipe.write(call());
        ::_exit(0);
    }
    // The parent must close its own writing end, or the read below would never see the end of the
    // text. It reads before it waits, because a child with more text than the pipe holds would
    // block until someone reads.
    pipe.closeWriting();
    const auto text = platform::readToEnd(pipe.reading);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return text.value_or("<unread>");
}

// Shared ground for the tests: a fresh folder for each, the settings path in it and a record of
// what the edits saw.
class SettingsFileTest : public testing::Test {
protected:
    // Stands before url, which is built from it: members are initialised in the order of their
    // declaration.
    TemporaryFolder folder;
    const fs::path url = folder.path() / "config.toml";
    const std::string backupName = "config.toml.before-pelmora-plumeo";

    // An edit that adds the line and notes each text it was given.
    SettingsFile::Edit adding(const std::string& line) {
        // Captures the fixture by pointer and the line by copy, so the edit may be kept for as
        // long as the test runs.
        return [this, line](const std::string& text) -> std::optional<std::string> {
            seen.push_back(text);
            return text + line;
        };
    }

    // One entry for each call of an edit, in order. Its size shows how many tries a change made;
    // an empty list shows that the change stopped before editing.
    std::vector<std::string> seen;
};

// The old inode number is taken before the change, so that a new one afterwards proves a
// replacement.
TEST_F(SettingsFileTest, ReplacesTheFileInOneStepAndKeepsItsBytesBeforeInTheBackup) {
    writeFile(url, "model = \"o3\"\n");
    ::chmod(url.c_str(), 0644);
    const ino_t before = inode(url);
    const SettingsFile settings(url);
    EXPECT_EQ(settings.backup(), folder.path() / backupName);

    EXPECT_EQ(settings.change(adding("[tui]\n")), written);

    EXPECT_EQ(seen, Names{"model = \"o3\"\n"});
    EXPECT_EQ(contents(url), "model = \"o3\"\n[tui]\n");
    EXPECT_NE(inode(url), before);  // replaced, never written in place
    EXPECT_EQ(contents(settings.backup()), "model = \"o3\"\n");
    EXPECT_EQ(settings.text(), "model = \"o3\"\n[tui]\n");
    // The exact list also proves that no temporary file stays behind.
    EXPECT_EQ(namesIn(folder.path()), (Names{"config.toml", backupName}));
}

// The backup goes back one change, not to the first text: after "a", "a b" and "a b c" it holds "a
// b".
TEST_F(SettingsFileTest, ASecondChangeReplacesTheBackupAndOneThatWritesNothingLeavesBoth) {
    writeFile(url, "a\n");
    const SettingsFile settings(url);
    ASSERT_EQ(settings.change(adding("b\n")), written);
    ASSERT_EQ(settings.change(adding("c\n")), written);
    EXPECT_EQ(contents(url), "a\nb\nc\n");
    EXPECT_EQ(contents(settings.backup()), "a\nb\n");

    const ino_t file = inode(url);
    const ino_t backup = inode(settings.backup());
    // An edit without a text means there is nothing to write. The inode numbers below show more
    // than equal contents would: neither file was replaced by an identical copy.
    EXPECT_EQ(settings.change([](const std::string&) { return std::nullopt; }), (SettingsFile::Result{}));
    EXPECT_EQ(contents(url), "a\nb\nc\n");
    EXPECT_EQ(contents(settings.backup()), "a\nb\n");
    EXPECT_EQ(inode(url), file);
    EXPECT_EQ(inode(settings.backup()), backup);
    EXPECT_EQ(namesIn(folder.path()), (Names{"config.toml", backupName}));
}

// An edit refuses a file by throwing a Problem, which must come back in the result rather than
// leave change() as an exception. Not even a backup may appear.
TEST_F(SettingsFileTest, AProblemFromTheEditIsGivenUnchangedAndNothingIsWritten) {
    writeFile(url, "mcp_servers.pelmora-plumeo.command = \"x\"\n");
    // The detail brings its own leading space, so the sentence reads right with or without one.
    const auto problem = SettingsFile::Problem::serversInAnotherForm(url, " (an inline table or dotted keys)");
    EXPECT_EQ(problem.message, url.string() +
                                   " sets its MCP servers in a form this app does not change (an inline table or "
                                   "dotted keys), so it was not changed. Add the print program there by hand.");
    EXPECT_EQ(SettingsFile::Problem::serversInAnotherForm("/h/claude.json", "").message,
              "/h/claude.json sets its MCP servers in a form this app does not change, so it was not changed. "
              "Add the print program there by hand.");

    const SettingsFile settings(url);
    EXPECT_EQ(settings.change([&](const std::string&) -> std::optional<std::string> { throw problem; }),
              (SettingsFile::Result{problem, false}));
    EXPECT_EQ(contents(url), "mcp_servers.pelmora-plumeo.command = \"x\"\n");
    EXPECT_EQ(namesIn(folder.path()), Names{"config.toml"});
}

TEST_F(SettingsFileTest, ANewFileIsPrivateAndItsMissingFoldersAreMadePrivate) {
    // With a mask of 0 the system takes no bits away, so the modes 0600 and 0700 below must come
    // from the change itself.
    const ScopedUmask umask(0);
    const fs::path file = folder.path() / ".codex/profiles/config.toml";
    const SettingsFile settings(file);
    EXPECT_EQ(settings.text(), std::nullopt);

    EXPECT_EQ(settings.change(adding("[mcp_servers.pelmora-plumeo]\n")), written);

    // The edit gets an empty text for a missing file, while text() keeps the difference and gives
    // no value.
    EXPECT_EQ(seen, Names{""});
    EXPECT_EQ(contents(file), "[mcp_servers.pelmora-plumeo]\n");
    EXPECT_EQ(permissions(file), 0600u);
    EXPECT_EQ(permissions(folder.path() / ".codex"), 0700u);
    EXPECT_EQ(permissions(folder.path() / ".codex/profiles"), 0700u);
    EXPECT_EQ(namesIn(file.parent_path()), Names{"config.toml"});  // no backup of nothing
}

// The mode the file has before the change, and the process's mask while the change runs.
struct ModeCase {
    mode_t mode;
    mode_t umask;
};

// googletest finds this by its parameter type and uses it in failure messages; octal shows modes
// in their usual form.
void PrintTo(const ModeCase& modeCase, std::ostream* out) {
    *out << std::oct << "mode 0" << modeCase.mode << " umask 0" << modeCase.umask;
}

// Adds a parameter to the same fixture; the suites below do likewise.
class SettingsFileModes : public SettingsFileTest, public testing::WithParamInterface<ModeCase> {};

// The mask must not show in the result. A file merely created with 0644 under the mask 077 would
// end up as 0600, since 0644 & ~077 = 0600, yet 0644 is expected for both the file and its backup.
TEST_P(SettingsFileModes, TheFileAndItsBackupKeepExactlyTheOldPermissionBits) {
    writeFile(url, "old\n");
    // By the file's owner, whose writes clear set-ID bits.
    const std::string outcome = whereRightsHold(folder.path(), [&]() -> std::string {
        // Set inside the call, by the user who then owns the file: a change of owner before it can
        // clear set-ID bits.
        if (::chmod(url.c_str(), GetParam().mode) != 0) return "not set";
        const ScopedUmask umask(GetParam().umask);
        const SettingsFile settings(url);
        for (const std::string line : {"new\n", "newer\n"}) {  // the second over a backup that exists
            const auto result = settings.change([&](const std::string& text) { return text + line; });
            if (result != written) return result.problem ? result.problem->message : "not written";
        }
        return "written";
    });
    // The text may come from a child process, so a failure there is seen only here. Without this
    // stop the checks below would judge a change that never finished.
    ASSERT_EQ(outcome, "written");
    EXPECT_EQ(permissions(url), GetParam().mode);
    EXPECT_EQ(permissions(folder.path() / backupName), GetParam().mode);
    EXPECT_EQ(contents(folder.path() / backupName), "old\nnew\n");
}

// A leading 4 is the set-user-ID bit, 6 adds set-group-ID to it, and 1 is the sticky bit. These
// are the bits most easily lost when a file is made anew.
INSTANTIATE_TEST_SUITE_P(Modes, SettingsFileModes,
                         testing::Values(ModeCase{0644, 022}, ModeCase{0600, 022}, ModeCase{0600, 0},
                                         ModeCase{0644, 077}, ModeCase{0640, 0}, ModeCase{04755, 022},
                                         ModeCase{06711, 0}, ModeCase{01604, 077}));

TEST_F(SettingsFileTest, LinksAreFollowedAndStayTheBackupLyingBesideTheLinkNamedAfterIt) {
    const fs::path real = folder.path() / "dotfiles/claude/settings.json";
    const fs::path home = folder.path() / "home";
    fs::create_directories(real.parent_path());
    fs::create_directories(home);
    writeFile(real, "{}\n");
    ::chmod(real.c_str(), 0640);
    // A relative target counts from the link's own folder, so this leads from home up to dotfiles.
    // The path under test is alias.json, two links away from the real file.
    fs::create_symlink("../dotfiles/claude/settings.json", home / "config.json");
    fs::create_symlink("config.json", home / "alias.json");

    std::vector<fs::path> swapped;
    const SettingsFile settings(home / "alias.json", [&](const fs::path& first, const fs::path& second) {
        swapped = {first, second};
        // Looks at the new file just before it takes the real name: its mode must be right
        // already, so that no moment exists with wider or narrower rights.
        EXPECT_EQ(permissions(first), 0640u);
        return realExchange(first, second);
    });
    EXPECT_EQ(settings.backup(), home / "alias.json.before-pelmora-plumeo");
    EXPECT_EQ(settings.change(adding("// new\n")), written);

    ASSERT_EQ(swapped.size(), 2u);
    // The temporary file lies beside the real file, not beside the link, because names can be
    // swapped only within one file system.
    EXPECT_EQ(swapped[0].parent_path(), real.parent_path());
    EXPECT_TRUE(isTemporaryNameOf(swapped[0].filename(), "settings.json")) << swapped[0];
    EXPECT_EQ(swapped[1], real);
    EXPECT_TRUE(fs::is_symlink(home / "alias.json"));
    EXPECT_TRUE(fs::is_symlink(home / "config.json"));
    EXPECT_EQ(contents(real), "{}\n// new\n");
    EXPECT_EQ(permissions(real), 0640u);
    EXPECT_EQ(contents(settings.backup()), "{}\n");
    EXPECT_EQ(permissions(settings.backup()), 0640u);
    EXPECT_EQ(namesIn(real.parent_path()), Names{"settings.json"});
    EXPECT_EQ(namesIn(home), (Names{"alias.json", "alias.json.before-pelmora-plumeo", "config.json"}));
}

// The link must survive and the new file appear at its target. There were no old bytes, so no
// backup is expected in either folder.
TEST_F(SettingsFileTest, ADanglingLinkIntoAnExistingFolderGetsItsFileMadeThere) {
    const fs::path real = folder.path() / "real/config.toml";
    fs::create_directories(real.parent_path());
    fs::create_symlink("real/config.toml", url);
    const SettingsFile settings(url);
    EXPECT_EQ(settings.text(), std::nullopt);

    EXPECT_EQ(settings.change(adding("x = 1\n")), written);

    EXPECT_EQ(seen, Names{""});
    EXPECT_TRUE(fs::is_symlink(url));
    EXPECT_EQ(contents(real), "x = 1\n");
    EXPECT_EQ(permissions(real), 0600u);
    EXPECT_EQ(settings.text(), "x = 1\n");
    EXPECT_EQ(namesIn(folder.path()), (Names{"config.toml", "real"}));
    EXPECT_EQ(namesIn(real.parent_path()), Names{"config.toml"});
}

// Missing parent folders of a plain path are made, but those behind a link are not: the change
// fails with the system's text for a missing path and leaves the link as it was.
TEST_F(SettingsFileTest, ADanglingLinkIntoAMissingFolderChangesNothing) {
    fs::create_symlink("missing/config.toml", url);
    const SettingsFile settings(url);
    EXPECT_EQ(settings.change(adding("x = 1\n")), failed(writing(url, "No such file or directory")));
    EXPECT_EQ(fs::read_symlink(url), "missing/config.toml");
    EXPECT_EQ(namesIn(folder.path()), Names{"config.toml"});
}

// What stands at the settings path in place of a file, and whether it is
// refused as soon as it is read (else when the change comes to write).
struct NoFileCase {
    std::string name;
    // Builds the case in the test's folder. It returns nothing because googletest's ASSERT macros
    // work only in functions without a return value.
    std::function<void(const fs::path& folder, const fs::path& url)> make;
    bool refusedWhenRead;
};

void PrintTo(const NoFileCase& noFileCase, std::ostream* out) { *out << noFileCase.name; }

class SettingsFileNoFile : public SettingsFileTest, public testing::WithParamInterface<NoFileCase> {};

// Named NeverBlock: a read that waited on the FIFO would hang the menu.
TEST_P(SettingsFileNoFile, NeverBlocksNorGrowsAndIsRefusedAsNoFile) {
    GetParam().make(folder.path(), url);
    // Taken after the case is built, so the comparison at the end catches a backup or temporary
    // file left by the refusal.
    const Names before = namesIn(folder.path());
    const SettingsFile settings(url);
    const std::string description = "it is not a file, or a link that does not lead to one";

    EXPECT_EQ(settings.text(), std::nullopt);
    EXPECT_EQ(settings.change(adding("x\n")),
              failed(GetParam().refusedWhenRead ? reading(url, description) : writing(url, description)));
    // A refusal at reading comes before the edit runs. In the other cases the path counts as
    // missing, so the edit runs once and the write is refused.
    EXPECT_EQ(seen.size(), GetParam().refusedWhenRead ? 0u : 1u);
    EXPECT_EQ(namesIn(folder.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsFileNoFile,
    testing::Values(
        NoFileCase{"fifo", [](const fs::path&, const fs::path& url) { ASSERT_EQ(::mkfifo(url.c_str(), 0600), 0); },
                   true},
        NoFileCase{"linkToFifo",
                   [](const fs::path& folder, const fs::path& url) {
                       ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
                       fs::create_symlink("pipe", url);
                   },
                   true},
        NoFileCase{"linkToDevZero", [](const fs::path&, const fs::path& url) { fs::create_symlink("/dev/zero", url); },
                   true},
        NoFileCase{"folder",
                   [](const fs::path&, const fs::path& url) {
                       fs::create_directory(url);
                       writeFile(url / "inside", "");
                   },
                   true},
        NoFileCase{"linkToFolder",
                   [](const fs::path& folder, const fs::path& url) {
                       fs::create_directory(folder / "sub");
                       fs::create_symlink("sub", url);
                   },
                   true},
        NoFileCase{"linkLoop",
                   [](const fs::path& folder, const fs::path& url) {
                       // The two links lead to each other, so resolving them never arrives at a
                       // file.
                       fs::create_symlink("loop", url);
                       fs::create_symlink(url.filename(), folder / "loop");
                   },
                   true},
        // Missing, so read as empty; where it leads is no file's place.
        NoFileCase{"danglingLinkToAFolderName",
                   [](const fs::path&, const fs::path& url) { fs::create_symlink("missing/", url); }, false},
        NoFileCase{"danglingChainOf33Links",
                   [](const fs::path& folder, const fs::path& url) {
                       fs::create_symlink("hop1", url);
                       // Makes hop1 to hop31, each leading to the next. With the settings path
                       // before them and hop32 after them that is 1 + 31 + 1 = 33 links. Linux
                       // follows up to 40, so opening the path reports a missing file rather than
                       // a loop, and the refusal comes only at writing.
                       for (int hop = 1; hop < 32; ++hop) {
                           fs::create_symlink("hop" + std::to_string(hop + 1), folder / ("hop" + std::to_string(hop)));
                       }
                       fs::create_symlink("missing", folder / "hop32");
                   },
                   false}),
    [](const testing::TestParamInfo<NoFileCase>& info) { return info.param.name; });

// The limit itself is still allowed: 64 << 20 = 67108864 bytes pass and one more is refused.
// truncate extends the file with zero bytes that need no disk space, and zero bytes are valid
// UTF-8, so only the size decides.
TEST_F(SettingsFileTest, AFileOfMoreThan64MiBIsNotRead) {
    constexpr off_t limit = off_t{64} << 20;
    writeFile(url, "");
    ASSERT_EQ(::truncate(url.c_str(), limit), 0);
    const SettingsFile settings(url);
    // The edit declines to write, so this checks the reading alone and makes no copy of the large
    // file.
    EXPECT_EQ(settings.change([](const std::string&) { return std::nullopt; }), (SettingsFile::Result{}));

    ASSERT_EQ(::truncate(url.c_str(), limit + 1), 0);
    EXPECT_EQ(settings.text(), std::nullopt);
    EXPECT_EQ(settings.change(adding("x\n")), failed(reading(url, "File too large")));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(namesIn(folder.path()), Names{"config.toml"});
}

TEST_F(SettingsFileTest, AFileThatIsNotUTF8IsNeverWritten) {
    const SettingsFile settings(url);
    // Four ways to break UTF-8: a byte that never occurs in it, an overlong form, an encoded
    // surrogate, and a lead byte without the bytes that must follow.
    for (const std::string bytes : {"{\"a\": \"\xFF\"}\n", "x = \"\xC0\xAF\"\n", "\xED\xA0\x80", "caf\xE9\n"}) {
        writeFile(url, bytes);
        EXPECT_EQ(settings.text(), std::nullopt);
        EXPECT_EQ(settings.change(adding("x\n")), failed(reading(url, "it is not UTF-8 text")));
        EXPECT_EQ(contents(url), bytes);
    }
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(namesIn(folder.path()), Names{"config.toml"});

    // A byte-order mark is text, and stays part of it.
    writeFile(url, "\xEF\xBB\xBF{}");
    EXPECT_EQ(settings.change(adding("\n")), written);
    // The edit sees the mark as well; were it stripped before the edit, the file written back
    // would lose it.
    EXPECT_EQ(seen, Names{"\xEF\xBB\xBF{}"});
    EXPECT_EQ(contents(url), "\xEF\xBB\xBF{}\n");
}

TEST_F(SettingsFileTest, AFolderThatCannotBeWrittenLeavesEverythingAsItWas) {
    const fs::path locked = folder.path() / "locked";
    fs::create_directory(locked);
    writeFile(locked / "config.toml", "old\n");
    ::chmod((locked / "config.toml").c_str(), 0600);
    // Without the write bit no name can be added to the folder or replaced in it, though the file
    // inside is itself writable. The superuser is not held by this, hence whereRightsHold below.
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);

    // One file that exists and one that does not: both must fail with the same message.
    for (const fs::path& file : {locked / "config.toml", locked / "new.toml"}) {
        const std::string message = whereRightsHold(folder.path(), [&] {
            const auto result = SettingsFile(file).change([](const std::string& text) { return text + "new\n"; });
            return result.problem ? result.problem->message : "written";
        });
        EXPECT_EQ(message, writing(file, "Permission denied"));
    }
    EXPECT_EQ(contents(locked / "config.toml"), "old\n");
    EXPECT_EQ(namesIn(locked), Names{"config.toml"});
}

// The parameter is the errno value with which the swap is refused.
class SettingsFileSwapRefused : public SettingsFileTest, public testing::WithParamInterface<int> {};

// The swap function reads the backup before it refuses, which catches the order of steps: the old
// bytes must be safely copied by then. The single call shows that the change goes on to a rename
// instead of trying the swap again.
TEST_P(SettingsFileSwapRefused, TheBackupIsWrittenFirstThenTheFileRenamedOverTheOld) {
    writeFile(url, "old\n");
    ::chmod(url.c_str(), 0640);
    const ino_t before = inode(url);
    int calls = 0;
    std::string backupAtSwap;
    const SettingsFile settings(url, [&](const fs::path& first, const fs::path& second) {
        backupAtSwap = contents(folder.path() / backupName);
        return refusing(GetParam(), &calls)(first, second);
    });

    EXPECT_EQ(settings.change(adding("new\n")), written);

    EXPECT_EQ(calls, 1);
    EXPECT_EQ(backupAtSwap, "old\n");
    EXPECT_EQ(contents(url), "old\nnew\n");
    EXPECT_NE(inode(url), before);
    EXPECT_EQ(permissions(url), 0640u);
    EXPECT_EQ(contents(settings.backup()), "old\n");
    EXPECT_EQ(permissions(settings.backup()), 0640u);
    EXPECT_EQ(namesIn(folder.path()), (Names{"config.toml", backupName}));
}

// Errors by which a system says that it does not know the call or cannot do this kind of rename.
// glibc's strerrorname_np gives the symbol, such as "EINVAL", which fits googletest's rule of
// letters, digits and underscores in names.
INSTANTIATE_TEST_SUITE_P(Errors, SettingsFileSwapRefused, testing::Values(EINVAL, ENOSYS, EOPNOTSUPP),
                         [](const testing::TestParamInfo<int>& info) { return std::string(strerrorname_np(info.param)); });

// Only errors that mean "not supported" lead to the plain rename; this one ends the change. The
// backup, made before the swap, stays.
TEST_F(SettingsFileTest, ASwapThatFailsForAnotherReasonChangesNothing) {
    writeFile(url, "old\n");
    const SettingsFile settings(url, refusing(EXDEV));
    EXPECT_EQ(settings.change(adding("new\n")), failed(writing(url, "Invalid cross-device link")));
    EXPECT_EQ(contents(url), "old\n");
    EXPECT_EQ(namesIn(folder.path()), (Names{"config.toml", backupName}));
}

TEST_F(SettingsFileTest, ABackupThatCannotBeWrittenLeavesTheFileUntouched) {
    writeFile(url, "old\n");
    // A folder with something in it stands where the backup belongs, so a file can't be renamed
    // over it.
    fs::create_directory(folder.path() / backupName);
    writeFile(folder.path() / backupName / "inside", "");
    int calls = 0;
    const SettingsFile settings(url, [&](const fs::path& first, const fs::path& second) {
        ++calls;
        return realExchange(first, second);
    });

    EXPECT_EQ(settings.change(adding("new\n")), failed(writing(url, "Is a directory")));

    EXPECT_EQ(calls, 0);  // the settings file was never touched
    EXPECT_EQ(contents(url), "old\n");
    EXPECT_EQ(namesIn(folder.path()), (Names{"config.toml", backupName}));
    EXPECT_EQ(namesIn(folder.path() / backupName), Names{"inside"});
}

// "The AI app" writes its file while the change runs: the edit does it on
// its first call, after the change read the file and before it swaps.
class SettingsFileRace : public SettingsFileTest, public testing::WithParamInterface<bool> {
protected:
    // Runs the race tests both ways: true refuses the swap, so the change must use a rename, and
    // false really swaps.
    SettingsFile settings() const {
        return GetParam() ? SettingsFile(url, refusing(EINVAL)) : SettingsFile(url, realExchange);
    }

    SettingsFile::Edit addingWhileTheAppWrites(int appWrites) {
        return [this, appWrites](const std::string& text) -> std::optional<std::string> {
            seen.push_back(text);
            // The text is noted first, so the list's size is the number of this call. With
            // appWrites = 1 the first call writes "app 1" and the second leaves the file alone.
            if (static_cast<int>(seen.size()) <= appWrites) writeFile(url, "app " + std::to_string(seen.size()) + "\n");
            return text + "ours\n";
        };
    }
};

// The first try works from "old", which the app has replaced by then, so its text must be dropped.
// The second reads "app 1" and adds to that; the backup too must hold the app's text and not
// "old".
TEST_P(SettingsFileRace, TheAppsEditMadeDuringTheChangeSurvives) {
    writeFile(url, "old\n");
    EXPECT_EQ(settings().change(addingWhileTheAppWrites(1)), written);
    EXPECT_EQ(seen, (Names{"old\n", "app 1\n"}));
    EXPECT_EQ(contents(url), "app 1\nours\n");
    EXPECT_EQ(contents(folder.path() / backupName), "app 1\n");
    EXPECT_EQ(namesIn(folder.path()), (Names{"config.toml", backupName}));
}

// Each of the three calls is followed by a newer text from the app, so no try may stand. The last
// one, "app 3", must be left in place.
TEST_P(SettingsFileRace, AnAppThatKeepsWritingWinsAfterThreeTries) {
    writeFile(url, "old\n");
    EXPECT_EQ(settings().change(addingWhileTheAppWrites(3)),
              failed(writing(url, "another app kept changing it at the same time")));
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(contents(url), "app 3\n");
    EXPECT_EQ(namesIn(folder.path()), (Names{"config.toml", backupName}));
}

// The first try finds no file and the second finds the app's. That is why a backup exists at the
// end although there was nothing to back up at the start.
TEST_P(SettingsFileRace, AFileTheAppMakesDuringTheChangeIsNotReplaced) {
    EXPECT_EQ(settings().change(addingWhileTheAppWrites(1)), written);
    EXPECT_EQ(seen, (Names{"", "app 1\n"}));
    EXPECT_EQ(contents(url), "app 1\nours\n");
    EXPECT_EQ(contents(folder.path() / backupName), "app 1\n");
    EXPECT_EQ(namesIn(folder.path()), (Names{"config.toml", backupName}));
}

INSTANTIATE_TEST_SUITE_P(Replacing, SettingsFileRace, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "byRename" : "bySwap");
                         });

TEST_F(SettingsFileTest, WhenTheAppsVersionCannotBeSwappedBackItIsKept) {
    writeFile(url, "old\n");
    int calls = 0;
    const SettingsFile settings(url, [&](const fs::path& first, const fs::path& second) {
        // The first swap is real: it puts our text at the settings path and the app's under the
        // temporary name. The second call, meant to undo that, fails, so the temporary file is
        // then the only place with the app's text.
        if (++calls == 1) return realExchange(first, second);
        errno = EIO;
        return false;
    });
    auto edit = [&](const std::string& text) -> std::optional<std::string> {
        // Tested before the text is noted, so the app writes only during the first call.
        if (seen.empty()) writeFile(url, "app\n");
        seen.push_back(text);
        return text + "ours\n";
    };

    const auto result = settings.change(edit);

    const Names names = namesIn(folder.path());
    // Stops the test here if the count is wrong, since the next line takes an element by index.
    ASSERT_EQ(names.size(), 3u);
    // The temporary name begins with a dot, which sorts before the letters of the other two names.
    const std::string kept = names[0];
    EXPECT_TRUE(isTemporaryNameOf(kept, "config.toml")) << kept;
    EXPECT_EQ(contents(folder.path() / kept), "app\n");
    EXPECT_EQ(result, failed(writing(url, "another app changed it at the same time, and its version could not be "
                                          "put back (Input/output error); that version is kept in " +
                                              (folder.path() / kept).string())));
    // Our text stays at the settings path. It was made from "old" and lacks the app's edit, so the
    // message must say where to find that version.
    EXPECT_EQ(contents(url), "old\nours\n");
}

}  // namespace
}  // namespace plumeo
