/*
 * Checks JSONText, which edits a JSON settings file as text so that all it does not touch keeps
 * its bytes. JSONText::read accepts one strict JSON object and notes the position of each member;
 * adding and removing then build a new text from those positions. The positions belong to the text
 * that was read, so a changed text has to be read again before the next edit. The editing tests
 * run tables of examples through both operations and check the result with a separate JSON reader;
 * the reading tests cover what is accepted, the noted positions and the search by key.
 */
#include "PlumeoMenu/Connections/JSONText.hpp"

#include "PlumeoCore/Conversation/JSONValue.hpp"

#include <gtest/gtest.h>

namespace plumeo {
namespace {

using Found = JSONText::Object::Found;
using Value = JSONText::Value;

// This and the next two helpers each fill a different alternative of Value's content: a string, a
// list, or pairs in a fixed order.
Value text(std::string content) {
    return {std::move(content)};
}

Value list(std::vector<Value> items) {
    return {std::move(items)};
}

Value object(std::vector<JSONText::Pair> pairs) {
    return {std::move(pairs)};
}

// Also written out in the expected texts below, so both have to change together.
const std::string printProgram = "/home/ana/.local/bin/pelmora-plumeo";

// The value most examples add. Its pairs are written in the order given here, command before args.
Value entry(const std::string& command = printProgram) {
    return object({{"command", text(command)}, {"args", list({text("mcp")})}});
}

// The same text with every line feed written as carriage return and line feed.
std::string crlf(std::string_view lines) {
    // Expects text with plain line feeds; a CRLF already in it would get a second carriage return.
    std::string result;
    for (const char byte : lines) {
        if (byte == '\n') result += '\r';
        result += byte;
    }
    return result;
}

// The value as a strict JSON reader gives it back.
JSONValue asJSON(const Value& value) {
    // Tries the alternatives in turn and converts nested values by calling itself. Whatever is
    // neither a string nor a list must hold pairs, or std::get throws.
    if (const auto* content = std::get_if<std::string>(&value.content)) return JSONValue(*content);
    if (const auto* items = std::get_if<std::vector<Value>>(&value.content)) {
        JSONValue::Array array;
        for (const auto& item : *items) array.push_back(asJSON(item));
        return JSONValue(std::move(array));
    }
    JSONValue::Object members;
    for (const auto& pair : std::get<std::vector<JSONText::Pair>>(value.content)) {
        members.emplace(pair.key, asJSON(pair.value));
    }
    return JSONValue(std::move(members));
}

// The object reached from the root through members with these keys, each
// found exactly once.
std::optional<JSONText::Object> objectAt(const JSONText& document, const std::vector<std::string>& path) {
    // An empty path gives the root itself. A key that is missing, appears twice or holds something
    // other than an object gives no value.
    std::optional<JSONText::Object> current = document.root();
    for (const auto& key : path) {
        const auto found = current->find(key);
        if (found.count != Found::Count::one) return std::nullopt;
        // The member points into the object held by current. That is fine because the new object
        // is complete before the assignment replaces the old one.
        current = document.object(*found.member);
        if (!current) return std::nullopt;
    }
    return current;
}

// A settings file as Claude Desktop writes it (two-space steps, arrays over
// several lines), with escapes and numbers written in ways a rewrite would
// change.
const std::string otherServers = R"({
  "mcpServers": {
    "filesystem": {
      "command": "npx",
      "args": [
        "-y",
        "@modelcontextprotocol/server-filesystem",
        "/Users/ana/Desktop"
      ]
    },
    "weather": {
      "command": "\/usr\/local\/bin\/weather",
      "env": {"CITY": "Z\u00fcrich", "RETRIES": 1.0E+2}
    }
  },
  "globalShortcut": "Alt+Space"
})";

const std::string otherServersWithEntry = R"({
  "mcpServers": {
    "filesystem": {
      "command": "npx",
      "args": [
        "-y",
        "@modelcontextprotocol/server-filesystem",
        "/Users/ana/Desktop"
      ]
    },
    "weather": {
      "command": "\/usr\/local\/bin\/weather",
      "env": {"CITY": "Z\u00fcrich", "RETRIES": 1.0E+2}
    },
    "pelmora-plumeo": {
      "command": "/home/ana/.local/bin/pelmora-plumeo",
      "args": ["mcp"]
    }
  },
  "globalShortcut": "Alt+Space"
})";

// One addition: read before, go along path, add key with value, and expect after.
struct AddCase {
    std::string what;
    std::string before;
    std::vector<std::string> path;  // the keys leading to the object that gets the member
    std::string key;
    Value value;
    std::string after;
    // What removing the new member gives; the first bytes when not set.
    std::optional<std::string> afterRemoving = std::nullopt;
};

const std::vector<AddCase> addCases = {
    {"other servers, two-space steps", otherServers, {"mcpServers"}, "pelmora-plumeo", entry(),
     otherServersWithEntry},
    {"four-space steps, the servers list's only member",
     R"({
    "mcpServers": {
        "github": {
            "command": "docker",
            "args": ["run", "-i", "--rm", "ghcr.io/github/github-mcp-server"]
        }
    }
}
)",
     {"mcpServers"}, "pelmora-plumeo", entry(),
     R"({
    "mcpServers": {
        "github": {
            "command": "docker",
            "args": ["run", "-i", "--rm", "ghcr.io/github/github-mcp-server"]
        },
        "pelmora-plumeo": {
            "command": "/home/ana/.local/bin/pelmora-plumeo",
            "args": ["mcp"]
        }
    }
}
)"},
    {"CRLF line ends, no servers list yet", crlf("{\n  \"globalShortcut\": \"\",\n  \"theme\": \"dark\"\n}\n"), {},
     "mcpServers", object({{"pelmora-plumeo", entry()}}),
     crlf(R"({
  "globalShortcut": "",
  "theme": "dark",
  "mcpServers": {
    "pelmora-plumeo": {
      "command": "/home/ana/.local/bin/pelmora-plumeo",
      "args": ["mcp"]
    }
  }
}
)")},
    {"one line, the key right after the brace",
     R"({"mcpServers":{"fetch":{"command":"uvx","args":["mcp-server-fetch"]}}})", {"mcpServers"}, "pelmora-plumeo",
     entry(),
     R"({"mcpServers":{"fetch":{"command":"uvx","args":["mcp-server-fetch"]},)"
     R"("pelmora-plumeo": {"command": "/home/ana/.local/bin/pelmora-plumeo", "args": ["mcp"]}}})"},
    {"one line, several members and blanks", R"({ "a": 1, "b": [true, false, null] })", {}, "pelmora-plumeo",
     entry(),
     R"({ "a": 1, "b": [true, false, null], )"
     R"("pelmora-plumeo": {"command": "/home/ana/.local/bin/pelmora-plumeo", "args": ["mcp"]} })"},
    {"the root on the brace's line keeps two-space steps, even in a tab-indented list",
     "{\"mcpServers\": {\n\t\"a\": {\"command\": \"x\"}\n}}", {"mcpServers"}, "pelmora-plumeo", entry(),
     "{\"mcpServers\": {\n\t\"a\": {\"command\": \"x\"},\n\t\"pelmora-plumeo\": {\n\t  \"command\": "
     "\"/home/ana/.local/bin/pelmora-plumeo\",\n\t  \"args\": [\"mcp\"]\n\t}\n}}"},
    {"an empty top-level object", "{}", {}, "mcpServers", object({{"pelmora-plumeo", entry()}}),
     R"({
  "mcpServers": {
    "pelmora-plumeo": {
      "command": "/home/ana/.local/bin/pelmora-plumeo",
      "args": ["mcp"]
    }
  }
})"},
    {"an empty list on an indented line", "{\n  \"mcpServers\": {}\n}\n", {"mcpServers"}, "pelmora-plumeo", entry(),
     R"({
  "mcpServers": {
    "pelmora-plumeo": {
      "command": "/home/ana/.local/bin/pelmora-plumeo",
      "args": ["mcp"]
    }
  }
}
)"},
    {"an empty list over two lines, four-space steps, CRLF",
     crlf("{\n    \"mcpServers\": {\n    },\n    \"theme\": \"dark\"\n}"), {"mcpServers"}, "pelmora-plumeo", entry(),
     crlf(R"({
    "mcpServers": {
        "pelmora-plumeo": {
            "command": "/home/ana/.local/bin/pelmora-plumeo",
            "args": ["mcp"]
        }
    },
    "theme": "dark"
})"),
     // Removing the only member leaves nothing between the braces.
     crlf("{\n    \"mcpServers\": {},\n    \"theme\": \"dark\"\n}")},
    {"quotes, backslashes and control characters escaped; slashes and other characters as they are",
     R"({"x": 0})", {}, "a\"b\\c/d", text("/opt/é \"q\" \\ /\x01\x1f\t\n\x7f"),
     "{\"x\": 0,\"a\\\"b\\\\c/d\": \"/opt/é \\\"q\\\" \\\\ /\\u0001\\u001f\\t\\n\x7f\"}"},
    {"bytes that are not UTF-8 come back replaced", "{\"a\": \"\xff\"}", {}, "b", text("c"),
     "{\"a\": \"\xEF\xBF\xBD\",\"b\": \"c\"}", "{\"a\": \"\xEF\xBF\xBD\"}"},
};

// Adds, checks the text in two ways, then removes the member again. A failed ASSERT leaves only
// this function, so the remaining examples still run.
void checkAddingThenRemoving(const AddCase& example) {
    SCOPED_TRACE(example.what);
    const auto document = JSONText::read(example.before);
    ASSERT_TRUE(document);
    const auto target = objectAt(*document, example.path);
    ASSERT_TRUE(target);

    // Returns a new text; document keeps the old one, along with the positions in target.
    const std::string added = document->adding(example.key, example.value, *target);
    EXPECT_EQ(added, example.after);

    // A strict JSON reader finds the value added where it was put.
    const auto decoded = JSONValue::decode(added);
    ASSERT_TRUE(decoded) << added;
    // Walks down the decoded value by pointer, checking for null at each step before going on.
    const JSONValue* member = &*decoded;
    for (const auto& key : example.path) {
        member = member->member(key);
        ASSERT_TRUE(member);
    }
    member = member->member(example.key);
    ASSERT_TRUE(member);
    EXPECT_EQ(*member, asJSON(example.value));

    // The added text is read anew, since positions from the first reading do not fit it.
    const auto changed = JSONText::read(added);
    ASSERT_TRUE(changed);
    const auto changedTarget = objectAt(*changed, example.path);
    ASSERT_TRUE(changedTarget);
    const auto found = changedTarget->find(example.key);
    ASSERT_EQ(found.count, Found::Count::one);
    // Usually the first bytes come back. Exceptions are the list that was spread over two lines,
    // which closes up to {}, and bytes that were not UTF-8, which were already replaced on
    // reading.
    EXPECT_EQ(changed->removing(*found.member, *changedTarget), example.afterRemoving.value_or(example.before));
}

TEST(JSONTextEditing, AddsLaidOutLikeItsNeighboursAndRemovingGivesTheFirstBytesBack) {
    for (const auto& example : addCases) checkAddingThenRemoving(example);
}

// A member that has a successor goes with the comma and blanks after it: {"a": 1, "b": 2, "c": 3}
// loses everything up to "b". The last of several goes with the comma before it, from the end of
// the previous value to the end of its own, so the blank and line feed before the brace stay. An
// only member leaves {}.
TEST(JSONTextEditing, RemovesAMemberWithTheRightCommaAndNothingElse) {
    struct Case {
        std::string what;
        std::string before;
        std::vector<std::string> path;
        // A position and not a key, because find returns no member when a key appears twice, and
        // two of the cases remove exactly such members.
        std::size_t index;  // of the member removed, in the object at the path
        std::string after;
    };
    const std::string onlyEntry = "{\n  \"mcpServers\": {\n    \"pelmora-plumeo\": {\"command\": \"x\"}\n  }\n}\n";
    const std::vector<Case> cases = {
        {"the first of several on one line", R"({"a": 1, "b": 2, "c": 3})", {}, 0, R"({"b": 2, "c": 3})"},
        {"one in the middle", otherServers, {"mcpServers"}, 0, R"({
  "mcpServers": {
    "weather": {
      "command": "\/usr\/local\/bin\/weather",
      "env": {"CITY": "Z\u00fcrich", "RETRIES": 1.0E+2}
    }
  },
  "globalShortcut": "Alt+Space"
})"},
        {"the last of several, what stood before the brace stays", "{\"a\": 1 ,\n \"b\": 2 \n}", {}, 1,
         "{\"a\": 1 \n}"},
        {"the only member of a list over several lines", onlyEntry, {"mcpServers"}, 0, "{\n  \"mcpServers\": {}\n}\n"},
        {"the top-level object's only member", onlyEntry, {}, 0, "{}\n"},
        {"the later of two members with the same key", R"({"a": 1, "a": 2})", {}, 1, R"({"a": 1})"},
        {"the earlier of two members with the same key", R"({"a": 1, "a": 2})", {}, 0, R"({"a": 2})"},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.what);
        const auto document = JSONText::read(example.before);
        ASSERT_TRUE(document);
        const auto target = objectAt(*document, example.path);
        ASSERT_TRUE(target);
        // Guards the indexing below against an example whose index is too large.
        ASSERT_LT(example.index, target->members.size());
        EXPECT_EQ(document->removing(target->members[example.index], *target), example.after);
    }
}

// Objects nested this deep, the innermost one empty; the top-level object
// counts as the first.
std::string nestedObjects(int levels) {
    // Three levels give {"a":{"a":{}}}: two openings, the empty object, two closings. At least one
    // level is needed, or the count of closing braces becomes negative.
    std::string text;
    for (int level = 1; level < levels; ++level) text += "{\"a\":";
    text += "{}";
    text.append(levels - 1, '}');
    return text;
}

// A top-level object holding arrays nested so that there are this many
// levels in all.
std::string nestedArrays(int levels) {
    // The object is the first level, so three levels give {"a":[[]]}. At least two are needed,
    // since one would leave "a" without a value.
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// Nesting may be 200 levels deep, counting the top-level object, and 201 is refused. The example
// with two deep members shows that the depth goes down again when an object or array closes; a
// running total would refuse it.
TEST(JSONTextReading, ReadsExactlyOneStrictJSONObject) {
    struct Case {
        std::string what;
        std::string text;
        bool read;
    };
    // The refused texts include forms that more lenient readers accept, such as comments, trailing
    // commas and single quotes. Only space, tab, carriage return and line feed count as white
    // space, so a form feed or a no-break space is an error.
    const std::vector<Case> cases = {
        {"a settings file", otherServers, true},
        {"white space around it", " \t\r\n{}\n\n", true},
        {"every kind of value",
         R"({"s": "\"\\\/\b\f\n\r\t\u00E9\uD83D\uDE00", "n": [0, -0, 12, -3.25, 1e9, 2E-3, 4.5e+6],
            "l": [true, false, null], "o": {"x": {}}, "e": []})",
         true},
        {"200 levels of objects", nestedObjects(200), true},
        {"200 levels, arrays inside the object", nestedArrays(200), true},
        {"two members each nesting 200 levels deep",
         "{\"a\":" + nestedObjects(199) + ",\"b\":" + nestedArrays(199) + "}", true},
        {"201 levels of objects", nestedObjects(201), false},
        {"201 levels, arrays inside the object", nestedArrays(201), false},
        {"the empty text", "", false},
        {"white space only", " \n", false},
        {"a top-level array", "[]", false},
        {"a top-level string", R"("{}")", false},
        {"a trailing comma in an object", R"({"a": 1,})", false},
        {"a trailing comma in an array", R"({"a": [1,]})", false},
        {"a line comment", "{\n  // servers\n  \"a\": 1\n}", false},
        {"a block comment", R"({"a": /* one */ 1})", false},
        {"a single-quoted string", R"({'a': 1})", false},
        {"a leading zero", R"({"a": 01})", false},
        {"a fraction without digits", R"({"a": 1.})", false},
        {"an exponent without digits", R"({"a": 1e+})", false},
        {"a plus sign", R"({"a": +1})", false},
        {"a bare word", R"({"a": yes})", false},
        {"a cut literal", R"({"a": tru})", false},
        {"a line feed inside a string", "{\"a\": \"x\ny\"}", false},
        {"a tab inside a string", "{\"a\": \"x\ty\"}", false},
        {"an unknown escape", R"({"a": "\x41"})", false},
        {"a short unicode escape", R"({"a": "\u12G4"})", false},
        {"an unclosed string", R"({"a": "x})", false},
        {"an unclosed object", R"({"a": 1)", false},
        {"a number key", R"({1: 2})", false},
        {"a missing colon", R"({"a" 1})", false},
        {"text after the object", "{} x", false},
        {"a second object", "{}{}", false},
        {"a byte-order mark", "\xEF\xBB\xBF{}", false},
        {"a form feed as white space", "\f{}", false},
        {"a no-break space as white space", "{\xC2\xA0}", false},
    };
    for (const auto& example : cases) {
        // Does not stop at a failure, so one run names every example that goes wrong.
        EXPECT_EQ(JSONText::read(example.text).has_value(), example.read) << example.what;
    }
}

// Uneven blanks and escapes make each position distinct, so a mix-up of key, colon and value would
// show.
TEST(JSONTextReading, NotesWhereEachMemberIsAndDecodesItsKey) {
    const std::string text = "{ \"a\" : [1, {\"x\": 2}] ,\"m\\u0063p\\/\" :{\"k\":\"v\"},\r\n\t\"\\ud800\":null }";
    const auto document = JSONText::read(text);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->bytes(), text);
    const auto& root = document->root();
    EXPECT_EQ(root.open, 0u);
    // The position of the closing brace itself, whereas a member's end lies one past its last
    // byte.
    EXPECT_EQ(root.close, text.size() - 1);
    // A key the JSON library refuses (a lone surrogate) keeps its raw text.
    const std::vector<JSONText::Member> members = {
        {"a", 2, 8, 21}, {"mcp/", 23, 37, 46}, {"\"\\ud800\"", 50, 59, 63}};
    EXPECT_EQ(root.members, members);
    // Between the second member's end at 46 and the third's start at 50 lie just the comma, the
    // line end and the tab, so members include none of the separators.
    EXPECT_EQ(text.substr(46, 4), ",\r\n\t");

    const auto nested = document->object(root.members[1]);
    ASSERT_TRUE(nested);
    // Positions in a nested object count from the start of the whole text: its brace is at 37, "k"
    // at 38, its value at 42, and 45 is both the end of that value and the closing brace.
    EXPECT_EQ(*nested, (JSONText::Object{37, 45, {{"k", 38, 42, 45}}}));
    // An array and a null are no objects, so both give no value.
    EXPECT_FALSE(document->object(root.members[0]));
    EXPECT_FALSE(document->object(root.members[2]));
}

TEST(JSONTextReading, FindsNoneOneOrManyMembersByExactKey) {
    const auto document = JSONText::read(R"({"mcpServers": {}, "MCPServers": 1, "a": 1, "\u0061": 2, "b": 3})");
    ASSERT_TRUE(document);
    const auto& root = document->root();

    const auto one = root.find("mcpServers");
    EXPECT_EQ(one.count, Found::Count::one);
    // The result points at the object's own member and is not a copy, so it is valid only as long
    // as that object is.
    EXPECT_EQ(one.member, &root.members[0]);
    const auto many = root.find("a");
    EXPECT_EQ(many.count, Found::Count::many);
    // With several matches no member is singled out, so a caller has to look at the count before
    // using the pointer.
    EXPECT_EQ(many.member, nullptr);
    EXPECT_EQ(root.find("mcpservers").count, Found::Count::none);
    EXPECT_EQ(root.find("pelmora-plumeo").count, Found::Count::none);
}

// Empty text counts as blank. A byte-order mark does not, although it shows nothing on screen.
TEST(JSONTextReading, IsBlankOnlyForTheFourWhiteSpaceBytes) {
    EXPECT_TRUE(JSONText::isBlank(""));
    EXPECT_TRUE(JSONText::isBlank(" \t\r\n"));
    EXPECT_FALSE(JSONText::isBlank("\f"));
    EXPECT_FALSE(JSONText::isBlank("\v"));
    EXPECT_FALSE(JSONText::isBlank("\xC2\xA0"));
    EXPECT_FALSE(JSONText::isBlank("\xEF\xBB\xBF"));
    EXPECT_FALSE(JSONText::isBlank(" {} "));
}

}  // namespace
}  // namespace plumeo
