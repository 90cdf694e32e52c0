/*
 * Checks that ClaudeDesktop puts the pelmora-plumeo entry into the mcpServers object of
 * claude_desktop_config.json and takes it out again without disturbing other bytes. The tests work
 * in a temporary home: they write a settings file, call set(true) or set(false), then compare the
 * returned Notice, the file's exact text and the backup. From set(), no value means there is
 * nothing to tell the user; a Notice carries either the next step after connecting or the reason
 * nothing was changed. Two parameterized suites run one body over many files, one for layouts that
 * can be edited and one for contents that must be refused.
 */
#include "PlumeoMenu/Connections/ClaudeDesktop.hpp"

#include "Platform/FileSystem.hpp"
#include "PlumeoMenuTests/AIAppHome.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


namespace plumeo {
namespace {

using testing_support::AIAppHome;

// Needs no escaping in JSON, so the expected texts below can spell it out literally and must
// change along with it.
const std::filesystem::path program = "/usr/lib/PelmoraPlumeo.app/pelmora-plumeo";

// Compared as a whole, title and detail, so a changed word in either fails every test that
// connects.
const Notice connectedNotice{"Connected to Claude Desktop",
                             "Quit Claude Desktop completely (Ctrl+Q, not just closing its window) and open it "
                             "again. Then start a new conversation and ask it to print a PDF."};

// A file that cannot be read comes back as the empty text, so a comparison with non-empty text
// also fails when the file is missing.
std::string contentsOf(const std::filesystem::path& file) { return platform::readWholeFile(file).value_or(""); }

// Gives each test its own home, with the app's folder in place but no settings file in it.
class ClaudeDesktopTest : public testing::Test {
protected:
    // The folder stands for an installed Claude Desktop: without it set(true) reports that the app
    // was not found and writes nothing.
    void SetUp() override { std::filesystem::create_directories(folder); }

    // Must stay the first member. Members are initialized in the order they are declared, and
    // folder, file and connection are all built from it.
    AIAppHome home;
    std::filesystem::path folder = home / ".config/Claude";
    std::filesystem::path file = folder / "claude_desktop_config.json";
    ClaudeDesktop connection{program, home.path()};
};

TEST_F(ClaudeDesktopTest, TheSettingsFileIsInTheUsersConfigurationFolder) {
    EXPECT_EQ(connection.settings.url(), file);
    // Another ClaudeDesktop is built while XDG_CONFIG_HOME is set. Its file must then lie under
    // that folder, with .config no longer part of the path.
    testing_support::ScopedEnvironment elsewhere("XDG_CONFIG_HOME", (home / "elsewhere").string());
    EXPECT_EQ(ClaudeDesktop(program, home.path()).settings.url(), home / "elsewhere/Claude/claude_desktop_config.json");
}

// Starts from the folder alone, so the whole layout comes from the defaults: steps of two spaces,
// args on one line and a final line feed.
TEST_F(ClaudeDesktopTest, ANewFileHoldsOnlyTheServerListLaidOutInStepsOfTwo) {
    EXPECT_FALSE(connection.isConnected());
    EXPECT_EQ(connection.set(true), connectedNotice);
    EXPECT_EQ(contentsOf(file),
              "{\n"
              "  \"mcpServers\": {\n"
              "    \"pelmora-plumeo\": {\n"
              "      \"command\": \"/usr/lib/PelmoraPlumeo.app/pelmora-plumeo\",\n"
              "      \"args\": [\"mcp\"]\n"
              "    }\n"
              "  }\n"
              "}\n");
    // Only the owner may read or write a settings file that is created here.
    EXPECT_EQ(testing_support::permissions(file), 0600);
    EXPECT_FALSE(std::filesystem::exists(connection.settings.backup())) << "a new file has nothing to back up";
    EXPECT_TRUE(connection.isConnected());

    // Nothing says the list was made for the print program (no backup), so
    // removing keeps it.
    EXPECT_EQ(connection.set(false), std::nullopt);
    // The entry is gone but the empty list stays, closed up to {} on one line.
    EXPECT_EQ(contentsOf(file), "{\n  \"mcpServers\": {}\n}\n");
    EXPECT_FALSE(connection.isConnected());
}

// White space alone is no JSON object, yet it must not be refused as a broken file: connecting
// writes the same kind of file as when there is none.
TEST_F(ClaudeDesktopTest, ABlankFileIsTreatedAsAMissingOne) {
    testing_support::writeFile(file, " \n\t\n");
    EXPECT_EQ(connection.set(true), connectedNotice);
    // The first 19 bytes run through the list's opening brace. They show that the old white space
    // was replaced, not kept in front of the new text.
    EXPECT_EQ(contentsOf(file).substr(0, 19), "{\n  \"mcpServers\": {");
    EXPECT_EQ(contentsOf(file).substr(contentsOf(file).size() - 3), "\n}\n");
}

// One settings file in three states: as found, after set(true) and after set(false). The name
// becomes part of the test's name, so it must be unique in the suite and made of letters and
// digits.
struct Layout {
    std::string name;
    std::string before;
    std::string connected;
    // What removing gives back: the first bytes, unless said otherwise.
    std::optional<std::string> removed;
};

// Joins the fixture's temporary home with one Layout per run, which the test body fetches through
// GetParam().
class ClaudeDesktopLayout : public ClaudeDesktopTest, public testing::WithParamInterface<Layout> {};

// Adding copies the file's own layout; removing right after gives the first
// bytes back, because everything else stays byte for byte.
TEST_P(ClaudeDesktopLayout, AddingAndRemovingTouchOnlyTheEntry) {
    const Layout& layout = GetParam();
    testing_support::writeFile(file, layout.before);
    // Stops here if the entry is already there, since set(true) would then return no notice and
    // write nothing, and the later comparisons would mean little.
    ASSERT_FALSE(connection.isConnected());

    EXPECT_EQ(connection.set(true), connectedNotice);
    EXPECT_EQ(contentsOf(file), layout.connected);
    // The backup holds the bytes from before the entry was added. Removing relies on it to tell
    // whether the server list was there beforehand.
    EXPECT_EQ(contentsOf(connection.settings.backup()), layout.before);
    EXPECT_TRUE(connection.isConnected());
    // A parse error throws, which fails the test, so text that merely looks right does not pass.
    const auto written = nlohmann::json::parse(contentsOf(file));  // strict JSON
    // In this initializer the outer braces become an object, because each inner pair starts with a
    // string, while {"mcp"} with its single element becomes an array.
    EXPECT_EQ(written["mcpServers"]["pelmora-plumeo"],
              (nlohmann::json{{"command", program.string()}, {"args", {"mcp"}}}));

    EXPECT_EQ(connection.set(false), std::nullopt);
    // Without a removed text of its own, a case must come back to exactly the bytes it started
    // from.
    EXPECT_EQ(contentsOf(file), layout.removed.value_or(layout.before));
    EXPECT_FALSE(connection.isConnected());
}

// The entry as it looks in a file with two-space steps. The first line has no indentation because
// the text around it supplies the four spaces; the later lines carry their own, so it fits only a
// list at the top level of such a file.
const std::string entry2 =
    "\"pelmora-plumeo\": {\n"
    "      \"command\": \"/usr/lib/PelmoraPlumeo.app/pelmora-plumeo\",\n"
    "      \"args\": [\"mcp\"]\n"
    "    }";

// Each file differs in what the new entry must copy: indentation, line ends, or a single line.
// OneLine gets no blank after the comma because there is none after the list's opening brace, and
// FourSpaces stays without a final line feed. In OtherSettingsOnly the list itself is new, so
// removing takes "mcpServers" out too, along with the comma added after "dark".
INSTANTIATE_TEST_SUITE_P(
    Files, ClaudeDesktopLayout,
    testing::Values(
        Layout{"OtherSettingsOnly",
               "{\n  \"theme\": \"dark\"\n}\n",
               "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    " + entry2 + "\n  }\n}\n",
               std::nullopt},
        Layout{"OtherServers",
               "{\n  \"mcpServers\": {\n    \"files\": {\n      \"command\": \"npx\",\n      \"args\": [\"-y\", "
               "\"files\"]\n    }\n  },\n  \"theme\": \"dark\"\n}\n",
               "{\n  \"mcpServers\": {\n    \"files\": {\n      \"command\": \"npx\",\n      \"args\": [\"-y\", "
               "\"files\"]\n    },\n    " + entry2 + "\n  },\n  \"theme\": \"dark\"\n}\n",
               std::nullopt},
        Layout{"FourSpaces",
               "{\n    \"mcpServers\": {\n        \"files\": {\"command\": \"npx\"}\n    }\n}",
               "{\n    \"mcpServers\": {\n        \"files\": {\"command\": \"npx\"},\n        \"pelmora-plumeo\": {\n"
               "            \"command\": \"/usr/lib/PelmoraPlumeo.app/pelmora-plumeo\",\n"
               "            \"args\": [\"mcp\"]\n        }\n    }\n}",
               std::nullopt},
        Layout{"CRLF",
               "{\r\n  \"mcpServers\": {\r\n    \"files\": {\"command\": \"npx\"}\r\n  }\r\n}\r\n",
               "{\r\n  \"mcpServers\": {\r\n    \"files\": {\"command\": \"npx\"},\r\n    \"pelmora-plumeo\": {\r\n"
               "      \"command\": \"/usr/lib/PelmoraPlumeo.app/pelmora-plumeo\",\r\n"
               "      \"args\": [\"mcp\"]\r\n    }\r\n  }\r\n}\r\n",
               std::nullopt},
        Layout{"OneLine",
               "{\"mcpServers\":{\"files\":{\"command\":\"npx\"}}}",
               "{\"mcpServers\":{\"files\":{\"command\":\"npx\"},\"pelmora-plumeo\": {\"command\": "
               "\"/usr/lib/PelmoraPlumeo.app/pelmora-plumeo\", \"args\": [\"mcp\"]}}}",
               std::nullopt},
        // The list was there before (the backup shows it): it stays, empty.
        Layout{"AnEmptyListOnAnIndentedLine",
               "{\n  \"mcpServers\": {},\n  \"theme\": \"dark\"\n}\n",
               "{\n  \"mcpServers\": {\n    " + entry2 + "\n  },\n  \"theme\": \"dark\"\n}\n",
               "{\n  \"mcpServers\": {},\n  \"theme\": \"dark\"\n}\n"}),
    [](const testing::TestParamInfo<Layout>& info) { return info.param.name; });

// The key alone decides. An entry with another command is neither corrected nor rewritten, and as
// nothing is written there is no backup either.
TEST_F(ClaudeDesktopTest, AnEntryOfAnyValueCountsAsConnectedAndIsLeftAlone) {
    const std::string before = "{\"mcpServers\": {\"pelmora-plumeo\": {\"command\": \"/elsewhere\"}}}\n";
    testing_support::writeFile(file, before);
    EXPECT_TRUE(connection.isConnected());
    EXPECT_EQ(connection.set(true), std::nullopt);
    EXPECT_EQ(contentsOf(file), before);
    EXPECT_FALSE(std::filesystem::exists(connection.settings.backup()));
}

// The key has to match in full: "plumeo" is a different server, so connecting adds a second entry
// next to it.
TEST_F(ClaudeDesktopTest, AHandMadeEntryUnderAnotherNameIsNotOurs) {
    testing_support::writeFile(file, "{\"mcpServers\": {\"plumeo\": {\"command\": \"/elsewhere\"}}}\n");
    EXPECT_FALSE(connection.isConnected());
    EXPECT_EQ(connection.set(true), connectedNotice);
    EXPECT_TRUE(connection.isConnected());
    // Looks for the old entry's exact bytes, which shows it was kept and not reformatted.
    EXPECT_NE(contentsOf(file).find("\"plumeo\": {\"command\": \"/elsewhere\"}"), std::string::npos);
}

// Removing an entry that is not there is no error. It returns no notice and makes no backup.
TEST_F(ClaudeDesktopTest, RemovingWhatWasNeverAddedWritesNothing) {
    const std::string before = "{\"mcpServers\": {\"files\": {\"command\": \"npx\"}}}";
    testing_support::writeFile(file, before);
    EXPECT_EQ(connection.set(false), std::nullopt);
    EXPECT_EQ(contentsOf(file), before);
    EXPECT_FALSE(std::filesystem::exists(connection.settings.backup()));
}

TEST_F(ClaudeDesktopTest, WithoutItsFolderClaudeDesktopIsNotInstalled) {
    // This call removes a directory only when it is empty, which holds here because no settings
    // file has been written yet.
    std::filesystem::remove(folder);
    EXPECT_EQ(connection.set(true),
              (Notice{"Claude Desktop was not found on this computer",
                      "Install Claude Desktop and open it once first, then choose Connect to Claude Desktop again."}));
    // With no app there is no connection to remove, so disconnecting stays silent where connecting
    // explains what to install.
    EXPECT_EQ(connection.set(false), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(folder)) << "nothing is created for an app that is not there";

    // A plain file at the folder's path counts the same as no folder.
    testing_support::writeFile(folder, "a file, not the folder");
    EXPECT_EQ(connection.set(true)->title, "Claude Desktop was not found on this computer");
}

// A file that must stay untouched, with the kind of reason the user is given.
struct Refused {
    std::string name;
    std::string contents;
    bool understood;  // false: the file is not one JSON object at all
};

// Runs the refusal test in the same prepared home, once for each Refused.
class ClaudeDesktopRefusal : public ClaudeDesktopTest, public testing::WithParamInterface<Refused> {};

TEST_P(ClaudeDesktopRefusal, AFileItCannotEditSafelyIsLeftAsItIs) {
    const Refused& refused = GetParam();
    testing_support::writeFile(file, refused.contents);
    // The flag picks the advice: a file that parses only needs the entry added by hand, while one
    // that does not must be repaired first.
    const std::string detail =
        refused.understood
            ? file.string() + " sets its MCP servers in a form this app does not change, so it was not changed. "
                              "Add the print program there by hand."
            : file.string() + " could not be understood as Claude Desktop settings, so it was not changed. "
                              "Fix the file, or add the print program there by hand.";
    EXPECT_EQ(connection.set(true), (Notice{"Could not connect to Claude Desktop", detail}));
    // Removing is tried only where the file parses as an object. It gives the same detail under a
    // different title.
    if (refused.understood) {
        EXPECT_EQ(connection.set(false), (Notice{"Could not remove the connection to Claude Desktop", detail}));
    }
    EXPECT_EQ(contentsOf(file), refused.contents);
    EXPECT_FALSE(std::filesystem::exists(connection.settings.backup()));
}

// The first five are not exactly one strict JSON object. The last three parse, but leave no single
// place to edit: with two lists or two entries of the same name it is unclear which one counts,
// and an array has no keys to add to.
INSTANTIATE_TEST_SUITE_P(
    Files, ClaudeDesktopRefusal,
    testing::Values(
        Refused{"TrailingComma", "{\"mcpServers\": {},}", false},
        Refused{"Comment", "{\n  // servers\n  \"mcpServers\": {}\n}", false},
        Refused{"TopLevelArray", "[]", false},
        // Claude Desktop's own reader refuses a byte-order mark as well.
        Refused{"AByteOrderMark", "\xEF\xBB\xBF{\"mcpServers\": {}}", false},
        Refused{"TextAfterTheObject", "{} {}", false},
        Refused{"TwoServerLists", "{\"mcpServers\": {}, \"mcpServers\": {}}", true},
        Refused{"AServerListThatIsNoObject", "{\"mcpServers\": [\"pelmora-plumeo\"]}", true},
        Refused{"TwoEntries",
                "{\"mcpServers\": {\"pelmora-plumeo\": {}, \"pelmora-plumeo\": {\"command\": \"/x\"}}}", true}),
    [](const testing::TestParamInfo<Refused>& info) { return info.param.name; });

TEST_F(ClaudeDesktopTest, AFileThatIsNotUTF8IsNeverWritten) {
    // The byte E9 is an accented letter in Latin-1, but in UTF-8 it must be followed by
    // continuation bytes, and here a quote follows. Reading through JSONText would replace it, so
    // writing the file back would alter the name; hence the refusal with its own message.
    const std::string before = "{\"name\": \"caf\xe9\"}";
    testing_support::writeFile(file, before);
    EXPECT_EQ(connection.set(true),
              (Notice{"Could not connect to Claude Desktop",
                      file.string() + " could not be read: it is not UTF-8 text. It was not changed."}));
    EXPECT_EQ(contentsOf(file), before);
}

// No build of Claude Desktop runs here; Claude Code's `claude mcp add-json`
// checks an entry of the same shape, and is the one real judge at hand.
TEST_F(ClaudeDesktopTest, TheEntryWrittenIsOneThatClaudeAccepts) {
    const auto claude = testing_support::realAICommand("claude");
    // Skipped, not failed, on a machine without the command.
    if (!claude) GTEST_SKIP() << testing_support::realAICommandsMissing;
    // Quotes and a backslash in a folder name have to be escaped in JSON, so this checks that they
    // survive the whole way. Nothing has to exist at this path.
    const std::filesystem::path spaced = home / "Pelmora \"Plumeo\"\\/pelmora-plumeo";
    // Any Notice passes here, also one that reports a failure; the lines below find out whether
    // the entry was written.
    ASSERT_TRUE(ClaudeDesktop(spaced, home.path()).set(true));
    const auto entry = nlohmann::json::parse(contentsOf(file))["mcpServers"]["pelmora-plumeo"];

    // Passes on the entry exactly as it was read from the settings file, as compact JSON in one
    // argument.
    const auto added = testing_support::runProcess(
        claude->string(), {"mcp", "add-json", "--scope", "user", "pelmora-plumeo", entry.dump()}, "");
    ASSERT_EQ(added.status, 0) << added.output << added.errors;
    // With the user scope, Claude Code keeps its servers in .claude.json in the home folder, so
    // its own copy can be compared with what went in.
    const auto accepted = nlohmann::json::parse(contentsOf(home / ".claude.json"))["mcpServers"]["pelmora-plumeo"];
    EXPECT_EQ(accepted["command"], spaced.string());
    EXPECT_EQ(accepted["args"], nlohmann::json::array({"mcp"}));
}

}  // namespace
}  // namespace plumeo
