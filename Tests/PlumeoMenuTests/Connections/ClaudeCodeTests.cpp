#include "PlumeoMenu/Connections/ClaudeCode.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/ProcessWithPipes.hpp"
#include "Platform/RunCommand.hpp"
#include "PlumeoCore/Conversation/JSONValue.hpp"
#include "Support/TestSupport.hpp"

#include "PlumeoMenuTests/AIAppHome.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <list>
#include <sstream>

using namespace std::chrono_literals;
using testing_support::ScopedEnvironment;
using testing_support::TemporaryFolder;
using testing_support::writeFile;
using testing_support::writeScript;
namespace fs = std::filesystem;

namespace plumeo {
namespace {

const Notice connectedNotice{"Connected to Claude Code",
                             "Start a new conversation in Claude Code, then ask it to print a PDF."};
const std::string didNotFinish = "The claude command did not start or did not finish.";
// The command here differs from the fixture's print program, so a test that counts this as
// connected shows that the entry's key matters, not what it points to.
const std::string withEntry = R"({"mcpServers": {"pelmora-plumeo": {"command": "/x", "args": ["mcp"]}}})";

// A file that cannot be read gives the same empty text as an empty file, so a test that needs the
// file must check for that.
std::string contents(const fs::path& file) { return platform::readWholeFile(file).value_or(""); }

// The newline that ends the text adds no extra line, but empty lines in between are kept:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// A temporary home, `claude` and login-shell stand-ins that record how they
// were run, and a short patience. Only the home's own folders are looked
// in, whatever this machine has installed elsewhere.
class ClaudeCodeTest : public testing::Test {
protected:
    // The members below are initialised in this order and build on one another: the folder gives
    // the paths, and the paths give the ClaudeCode. Keep the folder first.
    TemporaryFolder folder;
    const fs::path home = folder.path() / "home";
    const fs::path records = folder.path() / "records";
    const fs::path shell = folder.path() / "shell";
    // The space in the folder name is deliberate: the recorded arguments show whether the path
    // still arrives as one argument. Nothing is created here, since the scripted claude does not
    // start it.
    const fs::path printProgram = folder.path() / "Pelmora Plumeo" / "pelmora-plumeo";
    ClaudeCode code{printProgram, home, shell};

    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(records);
        code.places = {home / ".local/bin", home / ".claude/local"};
        code.patience = 10s;
        // A login shell that knows no claude.
        shellSays("exit 1");
    }

    // Puts a `claude` stand-in in the folder that records its arguments and
    // environment, then runs the body.
    fs::path claudeIn(const fs::path& place, const std::string& body = "") {
        fs::create_directories(place);
        // Each run overwrites both records, so they describe the latest run only. The body comes
        // last, so its exit status becomes that of claude; with an empty body the script ends with
        // the status of env.
        writeScript(place / "claude", "printf '%s\\n' \"$@\" > '" + (records / "claude.arguments").string() +
                                          "'\nenv > '" + (records / "claude.environment").string() + "'\n" +
                                          body);
        return place / "claude";
    }

    // The login-shell stand-in: records that it ran and how, then runs the body.
    void shellSays(const std::string& body) {
        // A later call replaces the script, so a test can override the failing shell from SetUp.
        writeScript(shell, "printf '%s\\n' \"$@\" > '" + (records / "shell.arguments").string() + "'\n" + body);
    }

    // The record file is the only evidence of a run and stays until removed, so a test that calls
    // set() several times has to delete it in between.
    bool claudeRan() const { return fs::exists(records / "claude.arguments"); }
    bool shellRan() const { return fs::exists(records / "shell.arguments"); }
    std::vector<std::string> claudeArguments() const { return linesOf(contents(records / "claude.arguments")); }

    // The value of the variable in the environment that claude saw.
    std::optional<std::string> claudeSaw(const std::string& name) const {
        // The "=" is part of the prefix, so asking for PATH does not match a longer name such as
        // PATH_EXTRA. No value can mean that the variable was unset or that claude did not run at
        // all.
        for (const std::string& line : linesOf(contents(records / "claude.environment"))) {
            if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
        }
        return std::nullopt;
    }

    void settingsAre(const std::string& text) { writeFile(home / ".claude.json", text); }
};

TEST_F(ClaudeCodeTest, LooksInTheUsualPlacesForLinux) {
    // A fresh object is needed, because SetUp has already replaced the places and the patience of
    // the fixture's own one. The order of the list matters too: an earlier place wins over a later
    // one.
    const ClaudeCode made(printProgram, home, shell);
    EXPECT_EQ(made.places, (std::vector<fs::path>{home / ".local/bin", home / ".claude/local",
                                                  "/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin"}));
    EXPECT_EQ(made.patience, 30s);
    EXPECT_EQ(made.shell, shell);
}

struct SettingsCase {
    const char* name;
    std::optional<std::string> text;  // none: no file
    bool connected;
};

TEST_F(ClaudeCodeTest, IsConnectedOnlyWhenTheServersObjectHoldsTheEntry) {
    // What counts is the key inside an object called mcpServers at the top level, whatever its
    // value, so null is enough. Text that is not strict JSON counts as not connected, even where
    // the entry can be seen in it.
    const SettingsCase cases[] = {
        {"missing file", std::nullopt, false},
        {"the entry", withEntry, true},
        {"an entry of any value", R"({"mcpServers": {"pelmora-plumeo": null}, "other": 1})", true},
        {"other servers only", R"({"mcpServers": {"pelmora-plumeo2": {}}})", false},
        {"servers not an object", R"({"mcpServers": [{"pelmora-plumeo": {}}]})", false},
        {"the entry at the top", R"({"pelmora-plumeo": {}})", false},
        {"not an object", R"([{"mcpServers": {"pelmora-plumeo": {}}}])", false},
        {"empty", "", false},
        {"not JSON", "mcpServers: pelmora-plumeo", false},
        {"a trailing comma", R"({"mcpServers": {"pelmora-plumeo": {}},})", false},
        {"a comment", "// mine\n" + withEntry, false},
        {"not UTF-8", "{\"mcpServers\": {\"pelmora-plumeo\": \"\xff\"}}", false},
    };
    for (const SettingsCase& each : cases) {
        // Clears the file of the previous case, so that the case without text really has no file.
        // Removing a file that is not there is no error.
        fs::remove(home / ".claude.json");
        if (each.text) settingsAre(*each.text);
        EXPECT_EQ(code.isConnected(), each.connected) << each.name;
    }
    fs::remove(home / ".claude.json");
    fs::create_directory(home / ".claude.json");
    EXPECT_FALSE(code.isConnected()) << "a folder";
}

// A FIFO at the settings path would block a plain read for ever, on the
// thread that builds the menu; a link to /dev/zero would grow without end.
TEST_F(ClaudeCodeTest, IsConnectedNeverBlocksOnAFIFOOrADevice) {
    const fs::path settings = home / ".claude.json";
    // Must succeed before going on: without the FIFO the next check would pass merely because the
    // file is missing.
    ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
    EXPECT_FALSE(code.isConnected());
    // Removes the name itself. For the link further down that means the link goes and /dev/zero
    // stays.
    fs::remove(settings);
    fs::create_symlink("/dev/zero", settings);
    EXPECT_FALSE(code.isConnected());
    fs::remove(settings);
    // A file larger than any settings file, even when it begins with the entry.
    settingsAre(withEntry);
    // Growing the file pads it with zero bytes after the entry, up to 64 × 1024 × 1024 + 1 =
    // 67,108,865 bytes.
    fs::resize_file(settings, 64 * 1024 * 1024 + 1);
    EXPECT_FALSE(code.isConnected());
}

TEST_F(ClaudeCodeTest, AStateThatAlreadyHoldsRunsNothing) {
    // A working claude is in place, so if set() went on to run it, the record would show it.
    claudeIn(home / ".local/bin");
    // With no settings file the entry is already absent, so there is nothing to remove. The second
    // call is the mirror case: the entry exists and connecting has nothing to add.
    EXPECT_EQ(code.set(false), std::nullopt);
    settingsAre(withEntry);
    EXPECT_EQ(code.set(true), std::nullopt);
    EXPECT_FALSE(claudeRan());
    EXPECT_FALSE(shellRan());
}

TEST_F(ClaudeCodeTest, ConnectingRunsClaudeFromTheFirstPlaceWithoutAskingTheShell) {
    claudeIn(home / ".claude/local", "exit 9");
    const fs::path claude = claudeIn(home / ".local/bin");
    // The shell would give a correct answer, so asking it needlessly would still connect; only its
    // own record reveals that.
    shellSays("echo " + claude.string());

    EXPECT_EQ(code.set(true), connectedNotice);
    EXPECT_FALSE(shellRan());
    // The "--" ends claude's own options; what follows is the command that it stores for the
    // server.
    EXPECT_EQ(claudeArguments(), (std::vector<std::string>{"mcp", "add", "--scope", "user", "pelmora-plumeo", "--",
                                                           printProgram.string(), "mcp"}));
}

TEST_F(ClaudeCodeTest, RemovingRunsTheRemovalAndSaysNothing) {
    settingsAre(withEntry);
    // The first place does not exist here, so the search has to pass over it. The word printed on
    // success is not shown: a removal that works gives no notice.
    claudeIn(home / ".claude/local", "echo Removed");
    EXPECT_EQ(code.set(false), std::nullopt);
    EXPECT_EQ(claudeArguments(),
              (std::vector<std::string>{"mcp", "remove", "--scope", "user", "pelmora-plumeo"}));
}

// Claude must change the settings file that isConnected reads, and find
// what it installed beside itself.
TEST_F(ClaudeCodeTest, ClaudeRunsWithItsFolderFirstOnThePathAndNoOtherSettingsFolder) {
    const fs::path place = home / ".local/bin";
    claudeIn(place);
    {
        const ScopedEnvironment path("PATH", "/usr/bin:/bin:/somewhere");
        const ScopedEnvironment configuration("CLAUDE_CONFIG_DIR", (folder.path() / "elsewhere").string());
        const ScopedEnvironment other("PLUMEO_PASSED_ON", "yes");
        EXPECT_EQ(code.set(true), connectedNotice);
    }
    // The folder of claude goes in front and the existing entries keep their order.
    EXPECT_EQ(claudeSaw("PATH"), place.string() + ":/usr/bin:/bin:/somewhere");
    EXPECT_EQ(claudeSaw("CLAUDE_CONFIG_DIR"), std::nullopt);
    EXPECT_EQ(claudeSaw("PLUMEO_PASSED_ON"), "yes");

    // Without this, the last check could read the environment recorded by the first run.
    fs::remove(records / "claude.environment");
    {
        const ScopedEnvironment noPath("PATH", std::nullopt);
        EXPECT_EQ(code.set(true), connectedNotice);
    }
    // With no PATH to extend, /usr/bin:/bin stands in for it after claude's folder.
    EXPECT_EQ(claudeSaw("PATH"), place.string() + ":/usr/bin:/bin");
}

TEST_F(ClaudeCodeTest, ClaudeOnlyOnTheLoginShellsPathIsFoundAfterItsGreeting) {
    // This folder is not among the places, so only the shell's answer can lead to it.
    const fs::path claude = claudeIn(folder.path() / "tools");
    // The greeting goes to standard output ahead of the path and the complaint to standard error,
    // so neither may be taken for the answer.
    shellSays("echo 'Welcome back!'\necho 'bash: no job control in this shell' >&2\necho " + claude.string());
    EXPECT_EQ(code.set(true), connectedNotice);
    // The options make it a login shell (l) and an interactive one (i) that runs the given command
    // (c), so startup files of both kinds can add to the path.
    EXPECT_EQ(linesOf(contents(records / "shell.arguments")),
              (std::vector<std::string>{"-lic", "command -v claude"}));
    EXPECT_TRUE(claudeRan());
    // Only the start is compared, up to and including the colon, because the rest is the PATH of
    // the machine running the tests.
    EXPECT_EQ(claudeSaw("PATH").value_or("").substr(0, claude.parent_path().string().size() + 1),
              claude.parent_path().string() + ":");
}

struct ProbeCase {
    const char* name;
    std::string shellBody;  // CLAUDE stands for the stand-in's path
    bool found;
};

TEST_F(ClaudeCodeTest, OnlyAnAbsolutePathToAnExecutableOnTheProbesLastLineCounts) {
    const fs::path claude = claudeIn(folder.path() / "tools");
    writeFile(folder.path() / "tools" / "not-executable", "");
    // Empty lines at the end are passed over: "Hello\r\nCLAUDE\r\n\r\n" leaves the path as the
    // last line. Spaces are not trimmed, so a path with one before or after it is refused. A
    // correct path also counts for nothing when the shell exits with a failure or is killed.
    const ProbeCase cases[] = {
        {"the path", "echo CLAUDE", true},
        {"lines ending in CR LF", "printf 'Hello\\r\\nCLAUDE\\r\\n\\r\\n'", true},
        {"a vertical tab and a form feed", "printf 'Hi\\vCLAUDE\\f'", true},
        {"a next line", "printf 'Hi\\302\\205CLAUDE\\302\\205'", true},
        {"a line separator", "printf 'Hi\\342\\200\\250CLAUDE\\342\\200\\250'", true},
        {"a paragraph separator", "printf 'Hi\\342\\200\\251CLAUDE'", true},
        {"the path, then a greeting", "echo CLAUDE; echo 'Have a nice day'", false},
        {"a relative path", "echo claude", false},
        {"an alias", "echo \"alias claude='CLAUDE'\"", false},
        {"a function", "printf 'claude () \\n{ \\n    CLAUDE \"$@\"\\n}\\n'", false},
        {"a trailing space", "echo 'CLAUDE '", false},
        {"a leading space", "echo ' CLAUDE'", false},
        {"a file that is not executable", "echo " + (folder.path() / "tools" / "not-executable").string(), false},
        {"a folder", "echo " + (folder.path() / "tools").string(), false},
        {"nothing", "true", false},
        {"a failing shell", "echo CLAUDE; exit 1", false},
        {"a shell killed by a signal", "echo CLAUDE; kill -KILL $$", false},
    };
    for (const ProbeCase& each : cases) {
        std::string body = each.shellBody;
        // Fills in the path wherever the placeholder occurs; 6 is the length of CLAUDE. Each
        // search starts again from the front, so the path itself must not contain that word in
        // capitals.
        for (size_t at; (at = body.find("CLAUDE")) != std::string::npos;) body.replace(at, 6, claude.string());
        shellSays(body);
        // Otherwise a run from an earlier case would look like a run in this one.
        fs::remove(records / "claude.arguments");
        const std::optional<Notice> notice = code.set(true);
        if (each.found) {
            EXPECT_EQ(notice, connectedNotice) << each.name;
            EXPECT_TRUE(claudeRan()) << each.name;
        } else {
            EXPECT_EQ(notice, notFound(AIApp::claudeCode, true, "Install Claude Code")) << each.name;
            EXPECT_FALSE(claudeRan()) << each.name;
        }
    }
}

TEST_F(ClaudeCodeTest, NotFoundInEitherDirection) {
    // No place exists and the shell from SetUp fails, so both ways of finding claude come up
    // empty.
    EXPECT_EQ(code.set(true), notFound(AIApp::claudeCode, true, "Install Claude Code"));
    // The entry has to be there, or removing would return early without looking for claude.
    settingsAre(withEntry);
    EXPECT_EQ(code.set(false), notFound(AIApp::claudeCode, false, "Install Claude Code"));
    EXPECT_EQ(code.set(false)->body, "The connection was not removed.");
    EXPECT_TRUE(shellRan());
}

TEST_F(ClaudeCodeTest, AHangingClaudeIsStoppedWithWhatItStarted) {
    // Short, because this test waits for the whole patience to pass.
    code.patience = 300ms;
    // The script notes the process id of its background sleep ($!) and then waits for it, so
    // claude and its child both hang until stopped.
    claudeIn(home / ".local/bin",
             "sleep 1000 &\n"
             "echo $! > '" + (records / "grandchild.pid").string() + "'\n"
             "echo 'Adding…'\n"
             "wait\n");
    // Text printed before the time ran out is not shown; the fixed sentence is used instead.
    EXPECT_EQ(code.set(true), notChanged(AIApp::claudeCode, true, didNotFinish));
    const std::string grandchild = contents(records / "grandchild.pid");
    // Stops here when the id was not written, since std::stoi throws on empty text.
    ASSERT_FALSE(grandchild.empty());
    EXPECT_TRUE(testing_support::processEnds(std::stoi(grandchild), 10s));
}

struct OutcomeCase {
    const char* name;
    std::string claudeBody;
    bool connecting;
    std::optional<Notice> notice;
};

TEST_F(ClaudeCodeTest, OnlyAnExitWithStatusZeroIsSuccess) {
    const std::string exists = "MCP server pelmora-plumeo already exists in user config";
    // In the megabyte case the last 64 × 1024 = 65,536 bytes are kept. The final message takes 17
    // of them and the newlines around it 2, which leaves 65,536 - 19 = 65,517 of the x. Trimming
    // then drops the last newline. A killed claude is reported by what it said, and by the fixed
    // sentence only when it said nothing.
    const OutcomeCase cases[] = {
        {"succeeded", "echo Added; exit 0", true, connectedNotice},
        {"failed, output trimmed", "printf '\\n  " + exists + "\\r\\n\\n'; exit 1", true,
         notChanged(AIApp::claudeCode, true, exists)},
        {"failed on standard error", "echo 'No MCP server named \"pelmora-plumeo\"' >&2; exit 1", false,
         notChanged(AIApp::claudeCode, false, "No MCP server named \"pelmora-plumeo\"")},
        {"failed silently", "exit 2", true, notChanged(AIApp::claudeCode, true, "")},
        // Only the end of a long output is kept, and it holds the last words.
        {"failed after writing a megabyte",
         "head -c 1M /dev/zero | tr '\\0' x; printf '\\nOut of disk space\\n'; exit 1", true, notChanged(AIApp::claudeCode, true, std::string(64 * 1024 - 19, 'x') + "\nOut of disk space")},
        {"killed after saying something", "echo '  Out of memory  '; kill -KILL $$", true,
         notChanged(AIApp::claudeCode, true, "Out of memory")},
        {"killed silently", "kill -KILL $$", true, notChanged(AIApp::claudeCode, true, didNotFinish)},
        {"killed silently while removing", "kill -SEGV $$", false,
         notChanged(AIApp::claudeCode, false, didNotFinish)},
    };
    for (const OutcomeCase& each : cases) {
        // Each direction needs the opposite state to begin with, no entry for connecting and an
        // entry for removing; otherwise set() returns before it runs claude.
        fs::remove(home / ".claude.json");
        if (!each.connecting) settingsAre(withEntry);
        claudeIn(home / ".local/bin", each.claudeBody);
        EXPECT_EQ(code.set(each.connecting), each.notice) << each.name;
    }
}

TEST_F(ClaudeCodeTest, AClaudeThatCannotStartDidNotFinish) {
    fs::create_directories(home / ".local/bin");
    writeFile(home / ".local/bin" / "claude", "#!/nonexistent/interpreter\n");
    // With the execute bit the file is accepted as claude, and the failure comes only when its
    // missing interpreter is needed. That makes it a "not changed" notice, not a "not found" one.
    fs::permissions(home / ".local/bin" / "claude", fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_EQ(code.set(true), notChanged(AIApp::claudeCode, true, didNotFinish));
}

// The real claude command, run offline in a temporary home.
class RealClaudeTest : public testing::Test {
protected:
    testing_support::AIAppHome home;
    const std::optional<fs::path> found = testing_support::realAICommand("claude");
    // Initialised after the member above, which it reads. The empty fallback lets the fixture be
    // built without claude, so that SetUp can skip the test.
    const fs::path realClaude = found.value_or("");

    void SetUp() override {
        if (!found) GTEST_SKIP() << testing_support::realAICommandsMissing;
    }

    ClaudeCode connection(const fs::path& printProgram, const fs::path& shell = "/bin/sh") const {
        ClaudeCode code(printProgram, home.path(), shell);
        // Replaces the default places, so a claude installed elsewhere on the machine is not
        // picked up. The patience stays at its default.
        code.places = {home / ".local/bin", home / ".claude/local"};
        return code;
    }

    void linkClaudeInto(const fs::path& place) {
        fs::create_directories(place);
        // The link gives the program the name claude in the place under test, wherever it is
        // really installed.
        fs::create_symlink(realClaude, place / "claude");
    }

    // Reads the file again on each call, so it reflects what the latest claude run wrote.
    std::optional<JSONValue> settings() const { return JSONValue::decode(contents(home / ".claude.json")); }

    // The member of the entry that `claude mcp add` wrote; null when there
    // is none.
    JSONValue entry(std::string_view key) const {
        // The pointers below lead into this value, so it must outlive them; the result is returned
        // as a copy. Each step passes on null when a level is missing. The local "found" is the
        // server's entry and hides the fixture's member of that name.
        const auto read = settings();
        const JSONValue* servers = read ? read->member("mcpServers") : nullptr;
        const JSONValue* found = servers ? servers->member("pelmora-plumeo") : nullptr;
        const JSONValue* member = found ? found->member(key) : nullptr;
        return member ? *member : JSONValue();
    }

    // Marks the folder as one whose MCP servers Claude Code may start.
    void trust(const fs::path& project) {
        // Works on a copy of the existing members, so the server entry survives the rewrite. The
        // settings file must already hold an object, so call this after connecting. Any earlier
        // "projects" member is replaced as a whole.
        JSONValue::Object members = *settings().value().object();
        const JSONValue trusted = JSONValue::object({{"hasTrustDialogAccepted", true}});
        members["projects"] = JSONValue::object({{project.string(), trusted}});
        writeFile(home / ".claude.json", JSONEncoder::wire().encode(JSONValue(members)));
    }

    // What `claude mcp list` says when run in the folder.
    std::string listedIn(const fs::path& project) const {
        // The folder and the program travel as $1 and $2, after "sh" as $0, so spaces in either
        // need no escaping. Dropping CLAUDE_CONFIG_DIR keeps the listing from using another
        // settings folder.
        const auto result = platform::runCommand(
            "/bin/sh", {"-c", "cd \"$1\" && exec \"$2\" mcp list", "sh", project.string(), realClaude.string()},
            platform::environmentWith("CLAUDE_CONFIG_DIR", std::nullopt), 60s);
        return result ? result->output : "<did not finish>";
    }

    // Walks through one full cycle, and the order matters: connecting creates the settings file
    // that trust() edits, and the listing needs both the entry and the trust. The home must start
    // without an entry.
    void connectsListsAndRemoves(const ClaudeCode& code) {
        ASSERT_FALSE(code.isConnected());
        EXPECT_EQ(code.set(true), connectedNotice);
        EXPECT_TRUE(code.isConnected());
        EXPECT_EQ(entry("command"), JSONValue(code.printProgram.string()));
        EXPECT_EQ(entry("args"), JSONValue::array({"mcp"}));
        EXPECT_EQ(code.set(true), std::nullopt) << "connecting twice";

        const fs::path project = home / "project";
        fs::create_directories(project);
        // The project is stored under its path as text, so a path that runs through a symbolic
        // link would be a different key.
        trust(fs::canonical(project));
        // Looks for the status as well as the entry, because a stored entry alone does not show
        // that claude could start the print program and talk to it. The listing is repeated only
        // to explain a failure.
        EXPECT_NE(listedIn(project).find("pelmora-plumeo: " + code.printProgram.string() + " mcp - ✔ Connected"),
                  std::string::npos)
            << listedIn(project);

        EXPECT_EQ(code.set(false), std::nullopt);
        EXPECT_FALSE(code.isConnected());
        EXPECT_TRUE(entry("command").isNull());
    }
};

TEST_F(RealClaudeTest, ConnectsAndRemovesWithClaudeInTheLocalBinFolder) {
    linkClaudeInto(home / ".local/bin");
    connectsListsAndRemoves(connection(PELMORA_PLUMEO_PATH));
}

TEST_F(RealClaudeTest, APrintProgramPathWithASpaceWorks) {
    linkClaudeInto(home / ".local/bin");
    const fs::path printProgram = home / "Pelmora Plumeo" / "pelmora-plumeo";
    fs::create_directories(printProgram.parent_path());
    // The link puts the real program behind a path with a space, and the entry is expected to hold
    // the link's path, not its target.
    fs::create_symlink(PELMORA_PLUMEO_PATH, printProgram);
    connectsListsAndRemoves(connection(printProgram));
}

TEST_F(RealClaudeTest, ConnectsWithClaudeOnlyOnTheLoginShellsPath) {
    linkClaudeInto(home / "tools");
    // This file is read by bash as a login shell, which is why the test asks for /bin/bash instead
    // of the default /bin/sh. It adds the only folder that holds claude and prints a greeting
    // before the answer.
    writeFile(home / ".bash_profile", "echo 'Welcome to this test machine!'\nPATH=\"$HOME/tools:$PATH\"\n");
    const ClaudeCode code = connection(PELMORA_PLUMEO_PATH, "/bin/bash");
    EXPECT_EQ(code.set(true), connectedNotice);
    EXPECT_EQ(entry("command"), JSONValue(PELMORA_PLUMEO_PATH));
    // Removing has to find claude through the shell as well, since the folder is not among the
    // places.
    EXPECT_EQ(code.set(false), std::nullopt);
    EXPECT_FALSE(code.isConnected());
}

TEST_F(RealClaudeTest, ClaudesOwnExplanationReachesThePerson) {
    linkClaudeInto(home / ".local/bin");
    // Broken JSON counts as not connected, so set(true) goes on to run claude, which then meets
    // the same file and fails with its own message.
    writeFile(home / ".claude.json", "{ not json");
    const std::optional<Notice> notice = connection(PELMORA_PLUMEO_PATH).set(true);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "Could not connect to Claude Code");
    // Checks for one telling word, because the rest of the sentence is claude's own wording.
    EXPECT_NE(notice->body.find("corrupted"), std::string::npos) << notice->body;
    EXPECT_FALSE(notice->body.starts_with("\n")) << notice->body;
}

}  // namespace
}  // namespace plumeo
