/*
 * Checks that Codex adds the [mcp_servers.pelmora-plumeo] table to config.toml and removes it
 * again by whole lines. Unlike a JSON entry, the table goes at the end of the file, so the tests
 * look at what separates it from the text before and at what removing leaves behind. Files that
 * set the servers in another form, or that are not readable TOML, must stay as they are and give a
 * Notice. The last test asks the real codex command, where there is one, to read the result.
 */
#include "PlumeoMenu/Connections/Codex.hpp"

#include "Platform/FileSystem.hpp"
#include "PlumeoMenuTests/AIAppHome.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


namespace plumeo {
namespace {

using testing_support::AIAppHome;

const std::filesystem::path program = "/usr/lib/PelmoraPlumeo.app/pelmora-plumeo";
// The exact lines that are appended, with plain line feeds whatever the rest of the file uses. The
// last test expects the same time-out of 300 back from Codex.
const std::string table =
    "[mcp_servers.pelmora-plumeo]\n"
    "command = \"/usr/lib/PelmoraPlumeo.app/pelmora-plumeo\"\n"
    "args = [\"mcp\"]\n"
    "tool_timeout_sec = 300\n";
const Notice connectedNotice{"Connected to Codex", "Start a new conversation in Codex, then ask it to print a PDF."};

std::string contentsOf(const std::filesystem::path& file) { return platform::readWholeFile(file).value_or(""); }

// Does not create the .codex folder, so a test that starts from an existing file has to make it
// first. The home is declared first because the other members are built from it.
class CodexTest : public testing::Test {
protected:
    AIAppHome home;
    std::filesystem::path file = home / ".codex/config.toml";
    Codex connection{program, home.path()};
};

TEST_F(CodexTest, TheSettingsFileFollowsCodexHome) {
    EXPECT_EQ(connection.settings.url(), file);
    testing_support::ScopedEnvironment codexHome("CODEX_HOME", (home / "codex").string());
    EXPECT_EQ(Codex(program, home.path()).settings.url(), home / "codex/config.toml");
    // A relative path would depend on the folder the program happens to run in, so it is ignored
    // and the file under the home is used again.
    testing_support::ScopedEnvironment relative("CODEX_HOME", "codex");
    EXPECT_EQ(Codex(program, home.path()).settings.url(), file) << "only an absolute CODEX_HOME names a folder";
}

// Neither the folder nor the file exists, and that is no reason to refuse: both are created, open
// to the owner only.
TEST_F(CodexTest, ConnectingWithoutAnySettingsCreatesThemPrivately) {
    EXPECT_FALSE(connection.isConnected());
    EXPECT_EQ(connection.set(true), connectedNotice);
    EXPECT_EQ(contentsOf(file), table);
    EXPECT_EQ(testing_support::permissions(file), 0600);
    EXPECT_EQ(testing_support::permissions(file.parent_path()), 0700);
    EXPECT_TRUE(connection.isConnected());

    EXPECT_EQ(connection.set(true), std::nullopt) << "connecting twice adds nothing";
    EXPECT_EQ(connection.set(false), std::nullopt);
    // The helper gives the empty text for an empty file and for a missing one alike, so this says
    // only that no settings are left.
    EXPECT_EQ(contentsOf(file), "");
    EXPECT_FALSE(connection.isConnected());
}

// A settings file as found, after connecting and after removing. The last text is always given,
// because removing does not always lead back to the first bytes.
struct Layout {
    std::string name;
    std::string before;
    std::string connected;
    std::string removed;
};

// Runs the layout test in a fresh home, once for each Layout.
class CodexLayout : public CodexTest, public testing::WithParamInterface<Layout> {};

// Follows one file through both changes and compares all of its bytes after each.
TEST_P(CodexLayout, TheTableIsAppendedAndRemovedByWholeLines) {
    const Layout& layout = GetParam();
    std::filesystem::create_directories(file.parent_path());
    testing_support::writeFile(file, layout.before);

    EXPECT_EQ(connection.set(true), connectedNotice);
    EXPECT_EQ(contentsOf(file), layout.connected);
    EXPECT_TRUE(connection.isConnected());
    EXPECT_EQ(connection.set(false), std::nullopt);
    EXPECT_EQ(contentsOf(file), layout.removed);
    EXPECT_FALSE(connection.isConnected());
}

// Holds what a simple search by line would get wrong: an array over several lines, and a
// multi-line string containing a line that looks exactly like the table's header. That line is
// text, so it must neither count as connected nor be removed.
const std::string others =
    "# Codex settings\n"
    "model = \"o4\"\n"
    "\n"
    "[mcp_servers.files]\n"
    "command = \"npx\"\n"
    "args = [\n  \"-y\",\n  \"files\",\n]\n"
    "notes = '''\n[mcp_servers.pelmora-plumeo]\n'''\n"
    "env = { TOKEN = \"secret\" }\n";

// The table is set off by one empty line, and removing takes that line along. In NoFinalLineFeed
// the last line is first ended: model = "o4" gains a line feed, which stays after removing, so the
// result is one byte longer than the file was. In the CRLF case the byte-order mark and the old
// line ends stay, while the added lines end in a line feed alone.
INSTANTIATE_TEST_SUITE_P(
    Files, CodexLayout,
    testing::Values(
        Layout{"OtherServersAndComments", others, others + "\n" + table, others},
        Layout{"NoFinalLineFeed", "model = \"o4\"", "model = \"o4\"\n\n" + table, "model = \"o4\"\n"},
        Layout{"CRLFAndAByteOrderMark", "\xEF\xBB\xBFmodel = \"o4\"\r\n[profiles.x]\r\nmodel = \"o3\"\r\n",
               "\xEF\xBB\xBFmodel = \"o4\"\r\n[profiles.x]\r\nmodel = \"o3\"\r\n\n" + table,
               "\xEF\xBB\xBFmodel = \"o4\"\r\n[profiles.x]\r\nmodel = \"o3\"\r\n"}),
    [](const testing::TestParamInfo<Layout>& info) { return info.param.name; });

TEST_F(CodexTest, ATableOfAnyContentCountsAsConnectedAndIsLeftAlone) {
    std::filesystem::create_directories(file.parent_path());
    // In TOML a quoted key and a bare key with the same characters are the same key, so this
    // header names the same table.
    const std::string before = "[mcp_servers.\"pelmora-plumeo\"]\ncommand = \"/elsewhere\"\n";
    testing_support::writeFile(file, before);
    EXPECT_TRUE(connection.isConnected());
    EXPECT_EQ(connection.set(true), std::nullopt);
    EXPECT_EQ(contentsOf(file), before);
}

// Handles a plain header and a double-bracket one in the same file.
TEST_F(CodexTest, EveryTableWithItsNameIsRemoved) {
    std::filesystem::create_directories(file.parent_path());
    testing_support::writeFile(file,
                               "[mcp_servers.pelmora-plumeo]\ncommand = \"/a\"\n\n[other]\nx = 1\n\n"
                               "[[mcp_servers.pelmora-plumeo]]\ncommand = \"/b\"\n");
    EXPECT_EQ(connection.set(false), std::nullopt);
    // The empty line after the first table stays and now opens the file, while the empty line
    // before the last table goes with it.
    EXPECT_EQ(contentsOf(file), "\n[other]\nx = 1\n");
}

// A file that must stay untouched; the flag selects which explanation is expected.
struct Refused {
    std::string name;
    std::string contents;
    bool understood;  // false: not TOML this reader can edit safely
};

// Runs the refusal test in a fresh home, once for each Refused.
class CodexRefusal : public CodexTest, public testing::WithParamInterface<Refused> {};

TEST_P(CodexRefusal, AFileItCannotEditSafelyIsLeftAsItIs) {
    const Refused& refused = GetParam();
    std::filesystem::create_directories(file.parent_path());
    testing_support::writeFile(file, refused.contents);
    const std::string detail =
        refused.understood
            ? file.string() + " sets its MCP servers in a form this app does not change (an inline table or dotted "
                              "keys), so it was not changed. Add the print program there by hand."
            : file.string() + " could not be understood as Codex settings, so it was not changed. "
                              "Fix the file, or add the print program there by hand.";
    EXPECT_EQ(connection.set(true), (Notice{"Could not connect to Codex", detail}));
    // Removing is refused for the same reason as connecting, so the detail is the same and only
    // the title differs.
    EXPECT_EQ(connection.set(false), (Notice{"Could not remove the connection to Codex", detail}));
    EXPECT_EQ(contentsOf(file), refused.contents);
    EXPECT_FALSE(std::filesystem::exists(connection.settings.backup()));
}

// The first three are valid TOML that defines the server without a table header of its own, so
// there are no whole lines to take out. Nor would appending help: TOML does not let a later header
// extend an inline table.
INSTANTIATE_TEST_SUITE_P(
    Files, CodexRefusal,
    testing::Values(
        Refused{"DottedKeys", "mcp_servers.pelmora-plumeo.command = \"/x\"\n", true},
        Refused{"AnInlineTable", "[mcp_servers]\npelmora-plumeo = { command = \"/x\" }\n", true},
        Refused{"AnInlineServerList", "mcp_servers = { pelmora-plumeo = { command = \"/x\" } }\n", true},
        // Its table removed, this header alone would leave Codex a server
        // without a command, and Codex then refuses all of its settings.
        Refused{"AnEmptySubTable", "[mcp_servers.pelmora-plumeo]\ncommand = \"/x\"\n\n[mcp_servers.pelmora-plumeo.env]\n",
                true},
        Refused{"ALoneCarriageReturn", "model = \"o4\"\rx = 1\n", false},
        Refused{"AStringLeftOpen", "model = \"\"\"\nopen\n", false},
        Refused{"AKeyWithoutValue", "model =\n", false}),
    [](const testing::TestParamInfo<Refused>& info) { return info.param.name; });

// The real Codex reads back what was written: the exact path, also one
// that needs escaping, its argument and its time-out.
TEST_F(CodexTest, CodexReadsTheServerBack) {
    const auto codex = testing_support::realAICommand("codex");
    if (!codex) GTEST_SKIP() << testing_support::realAICommandsMissing;
    // The quotes, the backslash and the tab all need escaping in a basic TOML string.
    const std::filesystem::path awkward = home / "Pelmora \"Plumeo\" \\ tab\t/pelmora-plumeo";
    std::filesystem::create_directories(file.parent_path());
    // Starts with a byte-order mark and CRLF line ends, so Codex has to read a file where these
    // meet the plain line feeds of the added table.
    testing_support::writeFile(file, "\xEF\xBB\xBFmodel = \"o4\"\r\n[mcp_servers.files]\r\ncommand = \"npx\"\r\n");
    // Hides the fixture's connection, which is set up for the plain program path.
    const Codex connection(awkward, home.path());
    ASSERT_EQ(connection.set(true), connectedNotice);

    const auto got = testing_support::runProcess(codex->string(), {"mcp", "get", "pelmora-plumeo", "--json"}, "");
    ASSERT_EQ(got.status, 0) << got.output << got.errors;
    const auto server = nlohmann::json::parse(got.output);
    EXPECT_EQ(server["transport"]["command"], awkward.string());
    EXPECT_EQ(server["transport"]["args"], nlohmann::json::array({"mcp"}));
    EXPECT_EQ(server["tool_timeout_sec"], 300);

    ASSERT_EQ(connection.set(false), std::nullopt);
    // Codex must still accept the file after the removal and list only the other server.
    const auto listed = testing_support::runProcess(codex->string(), {"mcp", "list", "--json"}, "");
    ASSERT_EQ(listed.status, 0) << listed.output << listed.errors;
    const auto servers = nlohmann::json::parse(listed.output);
    // Must stop the test on failure, because reading element 0 of an empty constant array is
    // undefined.
    ASSERT_EQ(servers.size(), 1u) << listed.output;
    EXPECT_EQ(servers[0]["name"], "files");
}

}  // namespace
}  // namespace plumeo
