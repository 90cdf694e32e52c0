/*
 * Checks how TOMLTables finds, appends and removes the table at one path in a settings text, and
 * which texts it refuses to read. Each document case gives a text with the line ranges, the answer
 * on outside settings and the text after removal that are expected, and one parameterized test
 * compares them. Where the table is absent, that test also appends it, reads the result again and
 * removes it. Separate tests cover keys below a very long header, the blank line added on
 * appending, and texts for which read must return nothing.
 */
#include "PlumeoMenu/Connections/TOMLTables.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plumeo {
namespace {

// One string per part of the dotted path, without quotes. Parts are compared whole, so
// [mcp_servers.'pelmora-plumeo'] is this path, while pelmora-plumeo-beta and a name with a
// trailing space are not.
const TOMLTables::KeyPath ourPath{"mcp_servers", "pelmora-plumeo"};

// The table as the Codex connection writes it.
const std::string ourEntry =
    "[mcp_servers.pelmora-plumeo]\n"
    "command = \"/usr/bin/pelmora-plumeo\"\n"
    "args = [\"mcp\"]\n"
    "tool_timeout_sec = 300\n";

// A settings file edited by hand and by Codex, in three pieces around the
// table: 18 lines, the table's 8, then the rest.
const std::string realHead = R"toml(# Codex settings, edited by hand and by codex itself
model = "gpt-5-codex"
model_reasoning_effort = "high"
notify = ["notify-send", "Codex [done]"]
tui.notifications = true
shell_environment_policy = { inherit = "core", exclude = ["AWS_*", "*TOKEN*"] }

[projects."/home/ana/src/plumeo"]
trust_level = "trusted"

[mcp_servers.docs]
command = "npx"
args = [
  "-y",
  "@acme/docs-mcp", # the pinned one
]
env = { "API_KEY" = "k#1", REGION = 'eu"west' }

)toml";

// Spaces around the dot and a quoted name still give the same path as the plain header. The array
// holds a ] inside a string with escaped quotes, so brackets in strings must not be counted, or
// the value would seem to end too early.
const std::string realTable = R"toml([ mcp_servers . "pelmora-plumeo" ]
command = "/opt/pelmora/plumeo"
# the print tools can wait for a person to confirm
tool_timeout_sec = 300
args = [
  "mcp",
  "--log=\"]\"",
]
)toml";

// The multi-line strings contain text that looks like our header but must not count as one. Their
// ends are tricky too: of four closing quotes the first is content and the last three close the
// string, and in cwd the backslash before the closing quotes is itself escaped, so the string does
// end there.
const std::string realTail = R"toml(
# profiles below were added by hand

[profiles.fast]
model = "gpt-5-mini"
instructions = """
Answer in one line. Never print "[mcp_servers.pelmora-plumeo]", \""" or ''' or ] }.
Say "hi""""
cwd = """C:\\work\\"""
developer_instructions = '''
[mcp_servers.pelmora-plumeo]
command = "not a key" # nor a comment
''''

[[hooks]]
event = "start"
run = 'echo "[x]" # not a comment'

[[hooks]]
event = "stop"
)toml";

// One text and what must be said about it. Lines count from 0 and a range leaves out its end, so
// {18, 26} is the 8 lines after the first 18.
struct DocumentCase {
    std::string name;
    std::string text;
    std::vector<TOMLTables::Range> tables;
    // True when a key, an inline table or a sub-table's header elsewhere sets the path or
    // something below it. Removing leaves these in place, since it takes out only tables whose
    // header is exactly the path.
    bool setOutsideItsTables;
    std::string removed;
};

void PrintTo(const DocumentCase& document, std::ostream* output) { *output << document.name; }

class TOMLDocuments : public testing::TestWithParam<DocumentCase> {};

// Where the table is not there yet, removing it after appending it gives
// back the text, with a line feed where its last line had none.
TEST_P(TOMLDocuments, FindAppendAndRemoveTheTablesAtThePath) {
    const DocumentCase& document = GetParam();
    const std::optional<TOMLTables> tables = TOMLTables::read(document.text);
    ASSERT_TRUE(tables);
    EXPECT_EQ(tables->tables(ourPath), document.tables);
    EXPECT_EQ(tables->isSetOutsideItsTables(ourPath), document.setOutsideItsTables);
    EXPECT_EQ(tables->removing(ourPath), document.removed);
    // The steps below are for texts without a header for the path. Cases that set it by dotted
    // keys still go on, so a text that then defines the path both ways must remain readable.
    if (!document.tables.empty()) return;

    const std::optional<TOMLTables> appended = TOMLTables::read(tables->appending(ourEntry));
    ASSERT_TRUE(appended);
    EXPECT_EQ(appended->tables(ourPath).size(), 1u);
    // An empty text gets nothing put before the table, so removing gives back the empty text.
    // After a last line without a line feed, the one added for appending stays.
    const bool endsALine = document.text.empty() || document.text.ends_with('\n');
    EXPECT_EQ(appended->removing(ourPath), endsALine ? document.text : document.text + "\n");
}

// The names become part of the test names, so they must be unique and made of ASCII letters,
// digits and underscores. Blank lines decide many expected texts: when the table ends the text,
// one blank line before it goes too, but when anything follows, even a comment, that line stays. A
// line with only a carriage return before its line feed is blank; one holding a byte order mark is
// not.
INSTANTIATE_TEST_SUITE_P(
    Codex, TOMLDocuments,
    testing::Values(
        DocumentCase{"Empty", "", {}, false, ""},
        DocumentCase{"RealSettingsWithTheTableInTheMiddle", realHead + realTable + realTail, {{18, 26}}, false,
                     realHead + realTail},
        DocumentCase{"RealSettingsWithoutTheTable", realHead + realTail, {}, false, realHead + realTail},
        DocumentCase{"LastTableTakesTheOneBlankLineBeforeIt",
                     "model = \"o3\"\n\n \t\n\n" + ourEntry, {{4, 8}}, false, "model = \"o3\"\n\n \t\n"},
        DocumentCase{"CommentAndBlankLinesAfterTheLastKeyStay",
                     "model = \"o3\"\n\n" + ourEntry + "# keep me\n\n", {{2, 6}}, false,
                     "model = \"o3\"\n\n# keep me\n\n"},
        DocumentCase{"CommentBeforeTheLastTableStays", "# servers\n" + ourEntry, {{1, 5}}, false, "# servers\n"},
        DocumentCase{"HeaderOnlyWithoutLineFeed", "[mcp_servers.pelmora-plumeo]", {{0, 1}}, false, ""},
        DocumentCase{"HeaderOnlyBeforeAnotherTable",
                     "[mcp_servers.pelmora-plumeo]\n\n[mcp_servers.docs]\ncommand = \"npx\"\n", {{0, 1}}, false,
                     "\n[mcp_servers.docs]\ncommand = \"npx\"\n"},
        DocumentCase{"CarriageReturnsAndLineFeeds",
                     "model = \"o3\"\r\n\r\n[mcp_servers.pelmora-plumeo]\r\ncommand = \"/p\"\r\n", {{2, 4}}, false,
                     "model = \"o3\"\r\n"},
        DocumentCase{"CarriageReturnsAndLineFeedsWithoutTheTable", "# Codex\r\nmodel = \"o3\"\r\n", {}, false,
                     "# Codex\r\nmodel = \"o3\"\r\n"},
        DocumentCase{"ByteOrderMarkBeforeAKey", "\xEF\xBB\xBFmodel = \"o3\"\n\n" + ourEntry, {{2, 6}}, false,
                     "\xEF\xBB\xBFmodel = \"o3\"\n"},
        DocumentCase{"ByteOrderMarkLineIsNotBlank", "\xEF\xBB\xBF\n" + ourEntry, {{1, 5}}, false, "\xEF\xBB\xBF\n"},
        DocumentCase{"NoFinalLineFeed", "model = \"o3\"\n# the end", {}, false, "model = \"o3\"\n# the end"},
        DocumentCase{"LiteralQuotedNameAndComment", "[mcp_servers.'pelmora-plumeo']  # ours\ncommand = \"/p\"\n",
                     {{0, 2}}, false, ""},
        DocumentCase{"NamesThatOnlyLookAlike",
                     "[mcp_servers.\"pelmora-plumeo \"]\ncommand = \"/a\"\n\n[mcp_servers.pelmora-plumeo-beta]\n"
                     "command = \"/b\"\n\n[mcp_servers]\ndocs = { command = \"npx\" }\n\n[pelmora-plumeo]\n"
                     "command = \"/c\"\n",
                     {}, false,
                     "[mcp_servers.\"pelmora-plumeo \"]\ncommand = \"/a\"\n\n[mcp_servers.pelmora-plumeo-beta]\n"
                     "command = \"/b\"\n\n[mcp_servers]\ndocs = { command = \"npx\" }\n\n[pelmora-plumeo]\n"
                     "command = \"/c\"\n"},
        DocumentCase{"PlainAndArrayOfTablesHeaders",
                     "model = \"o3\"\n\n[mcp_servers.pelmora-plumeo]\ncommand = \"/a\"\n\n[mcp_servers.docs]\n"
                     "command = \"npx\"\n\n[[mcp_servers.pelmora-plumeo]]\ncommand = \"/b\"\n",
                     {{2, 4}, {8, 10}}, false, "model = \"o3\"\n\n\n[mcp_servers.docs]\ncommand = \"npx\"\n"},
        DocumentCase{"DottedKeysInsideTheTable",
                     "[mcp_servers.pelmora-plumeo]\ncommand = \"/p\"\nenv.TOKEN = \"t\"\nenv.REGION = \"eu\"\n",
                     {{0, 4}}, false, ""},
        DocumentCase{"DottedKeysOutsideTheTable", "mcp_servers.pelmora-plumeo.command = \"/p\"\n", {}, true,
                     "mcp_servers.pelmora-plumeo.command = \"/p\"\n"},
        DocumentCase{"InlineTableInTheServersTable",
                     "[mcp_servers]\npelmora-plumeo = { command = \"/p\", args = [\"mcp\"] }\n", {}, true,
                     "[mcp_servers]\npelmora-plumeo = { command = \"/p\", args = [\"mcp\"] }\n"},
        DocumentCase{"DottedKeysBelowTheServersTable", "[mcp_servers]\npelmora-plumeo.command = \"/p\"\n", {}, true,
                     "[mcp_servers]\npelmora-plumeo.command = \"/p\"\n"},
        DocumentCase{"DottedKeysBelowALookAlike", "[mcp_servers]\npelmora-plumeo-beta.command = \"/p\"\n", {}, false,
                     "[mcp_servers]\npelmora-plumeo-beta.command = \"/p\"\n"},
        DocumentCase{"InlineServersTable", "mcp_servers = { \"pelmora-plumeo\" = { command = \"/p\" } }\n", {}, true,
                     "mcp_servers = { \"pelmora-plumeo\" = { command = \"/p\" } }\n"},
        DocumentCase{"KeysOfASubTable",
                     "[mcp_servers.pelmora-plumeo]\ncommand = \"/p\"\n\n[mcp_servers.pelmora-plumeo.env]\n"
                     "TOKEN = \"t\"\n",
                     {{0, 2}}, true, "\n[mcp_servers.pelmora-plumeo.env]\nTOKEN = \"t\"\n"},
        // Removing the table would leave a header that defines it without
        // a command, and Codex then refuses its whole configuration.
        DocumentCase{"SubTableHeaderWithoutKeys",
                     "[mcp_servers.pelmora-plumeo]\ncommand = \"/p\"\n\n[mcp_servers.pelmora-plumeo.env]\n", {{0, 2}},
                     true, "\n[mcp_servers.pelmora-plumeo.env]\n"},
        DocumentCase{"SubTableHeaderAlone", "[mcp_servers.pelmora-plumeo.env]\n# TOKEN = \"t\"\n", {}, true,
                     "[mcp_servers.pelmora-plumeo.env]\n# TOKEN = \"t\"\n"}),
    [](const testing::TestParamInfo<DocumentCase>& info) { return info.param.name; });

// Many key lines below one long dotted header, as in a settings file of
// tens of thousands of lines: every key belongs to that header's table, and
// only keys whose whole path meets ours set it another way.
TEST(TOMLTablesReading, ManyKeysBelowOneLongHeader) {
    const auto keysBelow = [](const std::string& header, const std::string& key) {
        std::string table = header;
        for (int line = 0; line < 2'000; ++line) table += key + std::to_string(line) + " = 1\n";
        return table;
    };
    // The header gets 501 parts, mcp_servers and then p0 to p499. Comparing or copying all of them
    // again for each of the 2,000 keys would mean about a million parts.
    std::string longPath = "mcp_servers";
    for (int part = 0; part < 500; ++part) longPath += ".p" + std::to_string(part);
    // Before our table: keys of a long path below the servers' table.
    const std::string before = keysBelow("[" + longPath + "]\n", "key.k") + "\n";
    // After it: keys of a table below the servers that sit beside ours.
    const std::string after = "\n" + keysBelow("[mcp_servers]\n", "pelmora-plumeo-beta.k");

    const std::optional<TOMLTables> tables = TOMLTables::read(before + ourEntry + after);
    ASSERT_TRUE(tables);
    EXPECT_EQ(tables->tables(ourPath), (std::vector<TOMLTables::Range>{{2'002, 2'006}}));
    EXPECT_EQ(tables->tables({"mcp_servers"}), (std::vector<TOMLTables::Range>{{2'007, 4'008}}));
    EXPECT_FALSE(tables->isSetOutsideItsTables(ourPath));
    EXPECT_EQ(tables->removing(ourPath), before + after);

    // The same keys, one of them now below our path.
    const std::string setByAKey = after + "pelmora-plumeo.env.k = 1\n";
    // The added line still stands below [mcp_servers], so its whole path is
    // mcp_servers.pelmora-plumeo.env.k, which lies below ours but outside our table.
    EXPECT_TRUE(TOMLTables::read(before + ourEntry + setByAKey)->isSetOutsideItsTables(ourPath));
    // A key of the long table sets a path below the long header, and so
    // does every key of it for a path above them.
    const TOMLTables::KeyPath deep = [&] {
        TOMLTables::KeyPath path{"mcp_servers"};
        for (int part = 0; part < 500; ++part) path.push_back("p" + std::to_string(part));
        path.insert(path.end(), {"key", "k7"});
        return path;
    }();
    EXPECT_TRUE(tables->isSetOutsideItsTables(deep));
    EXPECT_TRUE(tables->isSetOutsideItsTables({"mcp_servers", "p0"}));
    // p1 does occur in the long header, but as its third part. Parts must match by position from
    // the start.
    EXPECT_FALSE(tables->isSetOutsideItsTables({"mcp_servers", "p1"}));
}

TEST(TOMLTablesAppending, AddsOneBlankLineBeforeTheText) {
    struct Case {
        std::string text;
        std::string appended;
    };
    // A text without a final line feed first gets one, so both forms of the model line give the
    // same result. The blank line is a bare line feed even after a carriage return and line feed.
    // A lone byte order mark is treated as a last line left open, not as an empty text.
    for (const auto& [text, appended] : std::vector<Case>{
             {"", ourEntry},
             {"model = \"o3\"\n", "model = \"o3\"\n\n" + ourEntry},
             {"model = \"o3\"", "model = \"o3\"\n\n" + ourEntry},
             {"model = \"o3\"\r\n", "model = \"o3\"\r\n\n" + ourEntry},
             {"\xEF\xBB\xBF", "\xEF\xBB\xBF\n\n" + ourEntry},
         }) {
        EXPECT_EQ(TOMLTables::read(text)->appending(ourEntry), appended) << text;
    }
}

TEST(TOMLTablesReading, RefusesWhatItCouldMisread) {
    for (const std::string text : {
             // A carriage return without a line feed right after it.
             "model = \"o3\"\r", "model = \"o3\"\rtui = 1\n", "model = \"o3\"\r\r\n", "\r",
             "a = \"\"\"x\r y\"\"\"\n",
             // Headers.
             "[]\n", "[mcp_servers\n", "[mcp_servers.]\n", "[.mcp_servers]\n", "[mcp servers]\n",
             "[[mcp_servers]\n", "[[mcp_servers] ]\n", "[ [mcp_servers]]\n", "[mcp_servers]]\n",
             "[mcp_servers] x = 1\n", "[mcp_servers.\"pelmora\\u002Dplumeo\"]\n", "[mcp_servers.\"pelmora]\n",
             "[mcp_servers.'pelmora]\n",
             // Key lines.
             "model\n", "model \"o3\"\n", "= \"o3\"\n", "!model = \"o3\"\n", "model =\n", "model = # none\n",
             "\"mo\\\"del\" = 1\n", "a.\"b = 1\n", "a.'b = 1\n", "a. = 1\n", "a = 1\n\xEF\xBB\xBF" "b = 2\n",
             // One-line strings left open.
             "a = \"o3\n", "a = 'o3\n", "a = \"o3\\\"\n", "a = \"o3\\\n\"\n",
             // Brackets.
             "a = ]\n", "a = [1]]\n", "a = { b = 1 }}\n", "a = [\n1]]\n", "a = [1,\n2\n", "a = {\n",
             // Multi-line strings left open.
             "a = \"\"\"\nopen\n", "a = '''\nopen\n", "a = \"\"\"x\\\"\"\"\n"}) {
        EXPECT_FALSE(TOMLTables::read(text)) << text;
    }
}

}  // namespace
}  // namespace plumeo
