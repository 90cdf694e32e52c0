/*
 * Feeds JSON-RPC text to a server built around small fake tools and compares what comes back,
 * mostly as exact strings. Single lines go straight to answer, scripted inputs go through run with
 * a callback that collects the sent lines, and tests of per-client state hand lines to a
 * Conversation with take. The fixture builds a new server, log folder and fixed clock for each
 * test, so logged clients and added tools do not carry over. Expected replies have their object
 * keys in sorted order, because they are compared character by character.
 */
#include "PlumeoCore/Conversation/MCPServer.hpp"

#include "PlumeoCore/Conversation/Conversation.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <new>
#include <utility>

using plumeo::ArgumentReader;
using plumeo::ClientInput;
using plumeo::ClientLog;
using plumeo::Conversation;
using plumeo::JSONValue;
using plumeo::MCPServer;
using plumeo::NoArguments;
using plumeo::Tool;
using plumeo::ToolContext;
using plumeo::ToolEffect;
using plumeo::ToolName;
using plumeo::ToolReply;
using testing_support::TemporaryFolder;

namespace {

// The reader notes a missing or wrongly typed field instead of stopping, so fits must be asked
// after the last read. Without that check a failed read would still leave a JobArguments with a
// meaningless jobId.
struct JobArguments {
    long long jobId;
    static std::optional<JobArguments> decode(const JSONValue& json) {
        ArgumentReader reader(json);
        JobArguments arguments{reader.requiredInteger("jobId")};
        return reader.fits() ? std::optional(arguments) : std::nullopt;
    }
};

struct QueryArguments {
    std::string query;
    static std::optional<QueryArguments> decode(const JSONValue& json) {
        ArgumentReader reader(json);
        QueryArguments arguments{reader.requiredString("query")};
        return reader.fits() ? std::optional(arguments) : std::nullopt;
    }
};

// Shared by the fake tools and by the tools/list test, which expects to get it back unchanged as
// inputSchema.
const auto schema = JSONValue::object({{"type", "object"}, {"properties", JSONValue::Object{}}});

// Tools that show what they were given.
std::vector<Tool> testTools(std::vector<JSONValue>& rawArguments) {
    // The order here is the order the tools/list test expects. cancel_job is left out on purpose:
    // one exchange needs it to be unknown, and later tests add their own version of it with
    // push_back.
    return {
        Tool::make<NoArguments>(ToolName::listPrinters, "Lists.", ToolEffect::readOnly, schema,
                                [](const NoArguments&, const ToolContext&) { return ToolReply{"no printers", false}; }),
        Tool::make<QueryArguments>(ToolName::findPDFs, "Finds.", ToolEffect::readOnly, schema,
                                   [](const QueryArguments& arguments, const ToolContext&) {
                                       return ToolReply{"looked for " + arguments.query, false};
                                   }),
        Tool{ToolName::printPDF, "Prints.", ToolEffect::prints, schema,
             [&rawArguments](const JSONValue& arguments, const ToolContext&) {
                 // This tool is built directly rather than with make, so it receives the JSON
                 // before any decoding. It keeps a reference to the vector, which therefore has to
                 // outlive the tool.
                 rawArguments.push_back(arguments);
                 // The flag is true although the text reads like a success, so the print_pdf
                 // exchange shows that isError is taken from the tool's reply.
                 return ToolReply{"printed", true};
             }},
        Tool::make<JobArguments>(ToolName::getJob, "Tells.", ToolEffect::readOnly, schema,
                                 [](const JobArguments& arguments, const ToolContext&) {
                                     // The object becomes the text of the reply, so it is encoded
                                     // a second time inside the response: jobId 12 arrives as
                                     // {\"jobId\":12} within a JSON string.
                                     return ToolReply::json(JSONValue::object({{"jobId", arguments.jobId}}));
                                 }),
    };
}

}  // namespace

// Members are initialised in the order they are declared. The server comes last because its
// initialiser uses the folder and the vector, and its clock callback reads a member through this.
class MCPServerTest : public testing::Test {
protected:
    TemporaryFolder folder;
    std::vector<JSONValue> rawArguments;
    // A fixed time lets a log entry be compared exactly. The literal has to parse, since the
    // optional is dereferenced without a check.
    platform::Date clock = *platform::parseISO8601("2025-06-18T09:30:00Z");
    // The version string given here is the one the initialize reply must report. The clock
    // callback returns the member's current value on each call, not a copy made at construction.
    MCPServer server{testTools(rawArguments), "1.2.3", ClientLog{folder.path() / "share/clients.jsonl"},
                     [](const std::string&, bool) { return nullptr; }, [this] { return clock; }};

    // Runs one conversation over the lines; everything it sent.
    std::vector<std::string> converse(std::deque<std::string> lines) {
        // The deque is taken by value so that it can be used up. The lambdas capture it and this
        // vector by reference, which works because run has finished with them before the vector is
        // returned.
        std::vector<std::string> sent;
        server.run(plumeo::SimpleLineSource([&]() -> std::optional<std::string> {
                       // An empty optional means the end of the input and makes run return. An
                       // empty string is different: it is a blank line, and the conversation goes
                       // on after it.
                       if (lines.empty()) return std::nullopt;
                       auto line = lines.front();
                       lines.pop_front();
                       return line;
                   }),
                   [&](const std::string& line) { sent.push_back(line); });
        return sent;
    }
};

// A reply of nullopt means that nothing at all may be sent for the line, which is not the same as
// sending an empty line.
struct Exchange {
    std::string line;
    std::optional<std::string> reply;
};

class MCPServerExchange : public MCPServerTest, public testing::WithParamInterface<Exchange> {};

// Each exchange gets its own fixture, so no case depends on an earlier one. Calling answer
// directly also shows that these lines need no initialize first.
TEST_P(MCPServerExchange, AnswersOneLine) { EXPECT_EQ(server.answer(GetParam().line), GetParam().reply); }

// The id is null even when the bad message carried a usable one: {"method": 5, "id": 1} does not
// decode as a message, so its id is not echoed.
const std::string parseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

// The ids probe exact number handling. 9007199254740993 is 2^53 + 1, which a double would turn
// into 9007199254740992, and 18446744073709551615 is the largest unsigned 64-bit value, beyond the
// signed range. Written forms may still change: 1.0 returns as 1, -0 as 0, and object keys are
// sorted. The 100000 nested brackets must give an ordinary parse error rather than exhaust the
// stack. Whether a message is a request depends on its id, not its method: notifications/cancelled
// with id 4 is answered as an unknown method. A missing or non-string tool name is reported as an
// empty name.
INSTANTIATE_TEST_SUITE_P(
    Lines, MCPServerExchange,
    testing::Values(
        // Lines that are only white space are ignored.
        Exchange{"", std::nullopt}, Exchange{" \t ", std::nullopt}, Exchange{"\r", std::nullopt},
        Exchange{"\xC2\xA0\xE3\x80\x80", std::nullopt},
        // Lines that do not decode as one message.
        Exchange{"not json", parseError}, Exchange{"[]", parseError},
        Exchange{R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", parseError}, Exchange{"42", parseError},
        Exchange{R"("ping")", parseError}, Exchange{R"({"method": 5, "id": 1})", parseError},
        Exchange{R"({"method": true})", parseError}, Exchange{"{\"id\":1,\"method\":\"ping\"", parseError},
        Exchange{"\xEF\xBF\xBD", parseError},
        Exchange{std::string(100000, '[') + std::string(100000, ']'), parseError},
        // Requests are answered with their id as received.
        Exchange{R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        Exchange{R"({"id":"a","method":"ping"})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
        Exchange{R"({"id":1.0,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        Exchange{R"({"id":9007199254740993,"method":"ping"})", R"({"id":9007199254740993,"jsonrpc":"2.0","result":{}})"},
        Exchange{R"({"id":-9223372036854775808,"method":"ping"})",
                 R"({"id":-9223372036854775808,"jsonrpc":"2.0","result":{}})"},
        Exchange{R"({"id":18446744073709551615,"method":"ping"})",
                 R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
        Exchange{R"({"id":-0,"method":"ping"})", R"({"id":0,"jsonrpc":"2.0","result":{}})"},
        Exchange{R"({"id":2.5,"method":"ping","params":[1]})", R"({"id":2.5,"jsonrpc":"2.0","result":{}})"},
        Exchange{R"({"id":{"b":1,"a":[]},"method":"ping"})", R"({"id":{"a":[],"b":1},"jsonrpc":"2.0","result":{}})"},
        Exchange{R"({"id":"a/b","method":"ping"})", R"({"id":"a/b","jsonrpc":"2.0","result":{}})"},
        // Notifications, null ids and messages with neither get nothing.
        Exchange{R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
        Exchange{R"({"id":null,"method":"ping"})", std::nullopt},
        Exchange{R"({"method":"notifications/cancelled","params":{"requestId":1}})", std::nullopt},
        Exchange{R"({"jsonrpc":"2.0"})", std::nullopt}, Exchange{"{}", std::nullopt},
        Exchange{R"({"id":"confirm-1","result":{"action":"accept"}})", std::nullopt},
        // Methods the server does not have.
        Exchange{R"({"id":3,"method":"resources/list"})",
                 R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":3,"jsonrpc":"2.0"})"},
        Exchange{R"({"id":4,"method":"notifications/cancelled","params":{"requestId":4}})",
                 R"({"error":{"code":-32601,"message":"Method not found: notifications/cancelled"},"id":4,"jsonrpc":"2.0"})"},
        Exchange{R"({"id":5,"method":"PING"})",
                 R"({"error":{"code":-32601,"message":"Method not found: PING"},"id":5,"jsonrpc":"2.0"})"},
        // Tool calls.
        Exchange{R"({"id":1,"method":"tools/call"})",
                 R"({"error":{"code":-32602,"message":"Unknown tool: "},"id":1,"jsonrpc":"2.0"})"},
        Exchange{R"({"id":1,"method":"tools/call","params":{"name":"cancel_job"}})",
                 R"({"error":{"code":-32602,"message":"Unknown tool: cancel_job"},"id":1,"jsonrpc":"2.0"})"},
        Exchange{R"({"id":1,"method":"tools/call","params":{"name":"List_Printers"}})",
                 R"({"error":{"code":-32602,"message":"Unknown tool: List_Printers"},"id":1,"jsonrpc":"2.0"})"},
        Exchange{R"({"id":1,"method":"tools/call","params":{"name":"list-printers"}})",
                 R"({"error":{"code":-32602,"message":"Unknown tool: list-printers"},"id":1,"jsonrpc":"2.0"})"},
        Exchange{R"({"id":1,"method":"tools/call","params":{"name":7}})",
                 R"({"error":{"code":-32602,"message":"Unknown tool: "},"id":1,"jsonrpc":"2.0"})"},
        Exchange{R"({"id":1,"method":"tools/call","params":{"name":"list_printers"}})",
                 R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"no printers","type":"text"}],"isError":false}})"},
        Exchange{R"({"id":1,"method":"tools/call","params":{"name":"list_printers","arguments":null}})",
                 R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"no printers","type":"text"}],"isError":false}})"},
        Exchange{R"({"id":1,"method":"tools/call","params":{"name":"list_printers","arguments":"x"}})",
                 R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"no printers","type":"text"}],"isError":false}})"},
        Exchange{R"({"id":1,"method":"tools/call","params":{"name":"list_printers","arguments":{"extra":[1]}}})",
                 R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"no printers","type":"text"}],"isError":false}})"},
        Exchange{R"({"id":1,"method":"tools/call","params":{"name":"find_pdfs","arguments":{"query":"tax/2025"}}})",
                 R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"looked for tax/2025","type":"text"}],"isError":false}})"},
        Exchange{R"({"id":1,"method":"tools/call","params":{"name":"find_pdfs","arguments":null}})",
                 R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"The arguments do not fit find_pdfs. Check them against the tool's input schema.","type":"text"}],"isError":true}})"},
        Exchange{R"({"id":1,"method":"tools/call","params":{"name":"get_job","arguments":{"jobId":"12"}}})",
                 R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"The arguments do not fit get_job. Check them against the tool's input schema.","type":"text"}],"isError":true}})"},
        Exchange{R"({"id":1,"method":"tools/call","params":{"name":"get_job","arguments":{"jobId":12}}})",
                 R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"jobId\":12}","type":"text"}],"isError":false}})"},
        Exchange{R"({"id":1,"method":"tools/call","params":{"name":"print_pdf","arguments":{}}})",
                 R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"printed","type":"text"}],"isError":true}})"}));

// The requested protocol version is one the server knows, so it is echoed rather than replaced by
// the newest.
TEST_F(MCPServerTest, InitializeAnswersWithTheServerAndLogsTheClient) {
    const auto reply = server.answer(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"claude-code","version":"2.0"}}})");
    EXPECT_EQ(reply,
              R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"pelmora-plumeo","title":"Pelmora Plumeo","version":"1.2.3"}}})");
    // The entry pairs the name from clientInfo with the fixture's clock. The client's own version,
    // 2.0, is not part of it.
    const std::vector<ClientLog::Entry> logged{{"claude-code", clock}};
    EXPECT_EQ(server.clients.entries(), logged);
}

// A version the server does not know is no error; the reply offers 2025-11-25 instead. The same
// happens when the version is a number, null or absent.
TEST_F(MCPServerTest, InitializeNegotiatesOnlyKnownVersions) {
    // The first of each pair is raw JSON text, quotes included, so that a number and null can be
    // tried as well as strings.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"("2025-11-25")", "2025-11-25"}, {R"("2025-06-18")", "2025-06-18"}, {R"("2025-03-26")", "2025-03-26"},
        {R"("2024-11-05")", "2024-11-05"}, {R"("2026-01-01")", "2025-11-25"}, {"20250618", "2025-11-25"},
        {"null", "2025-11-25"}};
    for (const auto& [asked, negotiated] : cases) {
        // The two closing braces end params and the message. For "2026-01-01" the line becomes
        // {"id":1,"method":"initialize","params":{"protocolVersion":"2026-01-01"}}.
        const auto reply = server.answer(R"({"id":1,"method":"initialize","params":{"protocolVersion":)" + asked + "}}");
        ASSERT_TRUE(reply);
        EXPECT_EQ(*JSONValue::decode(*reply)->member("result")->member("protocolVersion"), JSONValue(negotiated))
            << asked;
    }
    const auto withoutParams = server.answer(R"({"id":1,"method":"initialize"})");
    EXPECT_EQ(*JSONValue::decode(*withoutParams)->member("result")->member("protocolVersion"), JSONValue("2025-11-25"));
    // None of these requests carried clientInfo, so there was no name to log, although each was
    // answered.
    EXPECT_TRUE(server.clients.entries().empty());
}

TEST_F(MCPServerTest, AFailureToLogDoesNotChangeTheAnswer) {
    // A directory cannot be opened for writing as a file, so recording the client has to fail here
    // whatever rights the test runs with.
    std::filesystem::create_directories(server.clients.file);  // a folder where the log should be
    const auto reply = server.answer(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"x"}}})");
    ASSERT_TRUE(reply);
    // An error response would hold an error member in place of result, and the lookup would then
    // give a null pointer.
    EXPECT_NE(JSONValue::decode(*reply)->member("result"), nullptr);
}

// The first tool is compared as a whole, so an added or missing field fails the test. The others
// are checked only where they differ or to fix their position.
TEST_F(MCPServerTest, ListsToolsInOrderWithTheirAnnotations) {
    const auto reply = server.answer(R"({"id":1,"method":"tools/list"})");
    const auto decoded = *JSONValue::decode(*reply);
    // This copies the array out of the decoded reply. The lookups before it are dereferenced
    // unchecked, so a reply without tools would crash rather than fail cleanly.
    const auto tools = *decoded.member("result")->member("tools")->array();
    ASSERT_EQ(tools.size(), 4u);
    EXPECT_EQ(tools[0], JSONValue::object({{"annotations", JSONValue::object({{"readOnlyHint", true},
                                                                              {"destructiveHint", false},
                                                                              {"openWorldHint", false}})},
                                           {"description", "Lists."},
                                           {"inputSchema", schema},
                                           {"name", "list_printers"}}));
    EXPECT_EQ(*tools[1].member("name"), JSONValue("find_pdfs"));
    EXPECT_EQ(*tools[2].member("name"), JSONValue("print_pdf"));
    // A printing tool is not read-only and carries an idempotentHint of false, since a repeated
    // call prints again. The read-only tool above has no idempotentHint at all.
    EXPECT_EQ(*tools[2].member("annotations"), JSONValue::object({{"readOnlyHint", false},
                                                                  {"destructiveHint", false},
                                                                  {"idempotentHint", false},
                                                                  {"openWorldHint", false}}));
    EXPECT_EQ(*tools[3].member("name"), JSONValue("get_job"));
}

// The server itself does not check the shape of arguments; typed tools do that when they decode. A
// tool that takes raw JSON must therefore be ready for null or an array.
TEST_F(MCPServerTest, HandsToolsTheirArgumentsUnchanged) {
    converse({R"({"id":1,"method":"tools/call","params":{"name":"print_pdf","arguments":null}})",
              R"({"id":2,"method":"tools/call","params":{"name":"print_pdf"}})",
              R"({"id":3,"method":"tools/call","params":{"name":"print_pdf","arguments":[1,"a"]}})"});
    // An explicit null stays null, while absent arguments become an empty object. The array is
    // passed on as it is.
    const std::vector<JSONValue> expected{JSONValue(), JSONValue(JSONValue::Object{}), JSONValue::array({1, "a"})};
    EXPECT_EQ(rawArguments, expected);
}

// Five lines give four replies, because the blank one is skipped. The unreadable line gets its
// error in turn and does not end the run.
TEST_F(MCPServerTest, ServesEveryLineUntilTheInputEnds) {
    const auto sent = converse({R"({"id":1,"method":"ping"})", "garbage", "",
                                R"({"id":2,"method":"tools/call","params":{"name":"list_printers"}})",
                                R"({"id":3,"method":"ping"})"});
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], R"({"id":1,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(sent[1], parseError);
    EXPECT_EQ(sent[3], R"({"id":3,"jsonrpc":"2.0","result":{}})");
}

// Running out of time ends the run just as the end of input does. A second question and no third
// shows that run does not try again.
TEST_F(MCPServerTest, StopsWhenTheSourceHasNothingInTime) {
    int asked = 0;
    std::vector<std::string> sent;
    server.run(plumeo::LineSource([&](std::optional<double> within) {
                   // Between requests the server waits without a time limit, so it must pass
                   // nullopt here.
                   EXPECT_EQ(within, std::nullopt);
                   // The counter is raised before the comparison: the first question gets the
                   // ping, the second gets nothingInTime.
                   return ++asked == 1 ? ClientInput::line(R"({"id":1,"method":"ping"})") : ClientInput::nothingInTime();
               }),
               [&](const std::string& line) { sent.push_back(line); });
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(sent.size(), 1u);
}

// The answer belongs to the latest initialize and is not accumulated. The fourth request has an
// array as params, which counts as having no capabilities and so clears the true left by the
// third.
TEST_F(MCPServerTest, EachInitializeDecidesWhetherTheClientCanAsk) {
    // The source reports closed because these tests pass their lines directly through take.
    Conversation conversation(server, [](std::optional<double>) { return ClientInput::closed(); },
                              [](const std::string&) {});
    conversation.take(R"({"id":1,"method":"initialize","params":{"capabilities":{"elicitation":{}}}})");
    EXPECT_TRUE(conversation.clientCanAskTheUser);
    conversation.take(R"({"id":2,"method":"initialize","params":{"capabilities":{}}})");
    EXPECT_FALSE(conversation.clientCanAskTheUser);
    conversation.take(R"({"id":3,"method":"initialize","params":{"capabilities":{"elicitation":{"form":{}}}}})");
    EXPECT_TRUE(conversation.clientCanAskTheUser);
    conversation.take(R"({"id":4,"method":"initialize","params":[]})");
    EXPECT_FALSE(conversation.clientCanAskTheUser);
}

// The capabilities are raw JSON text pasted into the request, so values that are not objects can
// be tried too.
struct CapabilityCase {
    std::string capabilities;
    bool canAsk;
};

class ElicitationCapability : public MCPServerTest, public testing::WithParamInterface<CapabilityCase> {};

// The question is asked as a form, so only a client that can show forms is
// asked through; any other gets a window.
TEST_P(ElicitationCapability, DecidesWhetherTheClientIsAskedThrough) {
    Conversation conversation(server, [](std::optional<double>) { return ClientInput::closed(); },
                              [](const std::string&) {});
    conversation.take(R"({"id":1,"method":"initialize","params":{"capabilities":)" + GetParam().capabilities + "}}");
    EXPECT_EQ(conversation.clientCanAskTheUser, GetParam().canAsk) << GetParam().capabilities;
}

// The elicitation value must be an object. An empty one counts as support for forms, but once it
// names any modes, form has to be among them: {"url":{}} is refused while {"form":{},"url":{}} is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ElicitationCapability,
    testing::Values(CapabilityCase{R"({"elicitation":{}})", true}, CapabilityCase{R"({"elicitation":{"form":{}}})", true},
                    CapabilityCase{R"({"elicitation":{"form":{},"url":{}}})", true},
                    CapabilityCase{R"({"elicitation":{"url":{},"form":{}},"sampling":{}})", true},
                    CapabilityCase{R"({"elicitation":{"url":{}}})", false},
                    CapabilityCase{R"({"elicitation":{"somethingElse":{}}})", false},
                    CapabilityCase{R"({"elicitation":null})", false}, CapabilityCase{R"({"elicitation":true})", false},
                    CapabilityCase{R"({"elicitation":"form"})", false},
                    CapabilityCase{R"({"elicitation":["form"]})", false}, CapabilityCase{R"({"elicitation":[]})", false},
                    CapabilityCase{R"({"sampling":{}})", false}, CapabilityCase{"{}", false},
                    CapabilityCase{"null", false}, CapabilityCase{R"(["elicitation"])", false}));

// A call that the client cancels while it runs gets no reply; the
// cancellation is consumed, so a later request with the same id is answered.
TEST_F(MCPServerTest, ACallCancelledWhileItRunsGetsNoReply) {
    std::vector<std::string> sent;
    // The tool needs the conversation, which is created after it. The pointer is filled in before
    // the call is taken, and the tool reads it only when it runs.
    Conversation* running = nullptr;
    server.tools.push_back(Tool{ToolName::cancelJob, "Waits.", ToolEffect::cancels, schema,
                                [&](const JSONValue&, const ToolContext&) {
                                    // What the conversation would read while the call waits.
                                    running->take(R"({"id":"inner","method":"ping"})");
                                    // The string "9" and the number 9 are different JSON values.
                                    // The check below that cancelledCalls is empty also covers
                                    // this one: it must leave no entry behind.
                                    running->take(R"({"method":"notifications/cancelled","params":{"requestId":"9"}})");
                                    // This one matches the running call, so the "done" returned
                                    // next is dropped instead of sent.
                                    running->take(R"({"method":"notifications/cancelled","params":{"requestId":9}})");
                                    return ToolReply{"done", false};
                                }});
    Conversation conversation(server, [](std::optional<double>) { return ClientInput::closed(); },
                              [&](const std::string& line) { sent.push_back(line); });
    running = &conversation;

    conversation.take(R"({"id":9,"method":"tools/call","params":{"name":"cancel_job"}})");
    // The single line is the inner ping's reply, sent while the outer call was still running.
    // Requests read during a call are thus answered at once, not queued behind it.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], R"({"id":"inner","jsonrpc":"2.0","result":{}})");
    EXPECT_TRUE(conversation.callsInProgress.empty());
    EXPECT_TRUE(conversation.cancelledCalls.empty());

    // Reusing id 9 would go unanswered if the cancellation were still remembered.
    conversation.take(R"({"id":9,"method":"ping"})");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], R"({"id":9,"jsonrpc":"2.0","result":{}})");
}

// Remembering such an id would silence a later request that happened to use it, and ids that never
// come would pile up.
TEST_F(MCPServerTest, ACancellationOfACallNotInProgressChangesNothing) {
    Conversation conversation(server, [](std::optional<double>) { return ClientInput::closed(); },
                              [](const std::string&) {});
    conversation.take(R"({"method":"notifications/cancelled","params":{"requestId":1}})");
    EXPECT_TRUE(conversation.cancelledCalls.empty());
}

// The failure comes back as a tool result with isError true, not as a JSON-RPC error, and the
// exception does not leave answer.
TEST_F(MCPServerTest, AToolThatThrowsStillGetsAnErrorReply) {
    server.tools.push_back(Tool{ToolName::cancelJob, "Throws.", ToolEffect::cancels, schema,
                                [](const JSONValue&, const ToolContext&) -> ToolReply {
                                    // The lambda names ToolReply as its return type because a body
                                    // that only throws would otherwise be deduced to return void.
                                    throw std::runtime_error("boom");
                                }});
    const auto reply = server.answer(R"({"id":1,"method":"tools/call","params":{"name":"cancel_job"}})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*JSONValue::decode(*reply)->member("result")->member("isError"), JSONValue(true));
}

TEST_F(MCPServerTest, ACallSeesWhenThePersonLastAccepted) {
    // Starting from a real time makes the check meaningful: the value can only become nullopt if
    // the tool ran and saw no acceptance.
    std::optional<platform::Date> seen = clock;
    server.tools.push_back(Tool{ToolName::cancelJob, "Looks.", ToolEffect::cancels, schema,
                                [&](const JSONValue&, const ToolContext& context) {
                                    seen = context.lastAccepted;
                                    return ToolReply{};
                                }});
    server.answer(R"({"id":1,"method":"tools/call","params":{"name":"cancel_job"}})");
    EXPECT_EQ(seen, std::nullopt);
}

// The source reports an overlong line as its own kind of input, with no text. It is answered like
// an unreadable line, with a null id, since no id could be read from it.
TEST_F(MCPServerTest, ALineTooLongToHoldGetsTheParseErrorAndTheNextLineIsServed) {
    std::deque<ClientInput> inputs{ClientInput::tooLong(), ClientInput::line(R"({"id":1,"method":"ping"})")};
    std::vector<std::string> sent;
    server.run(plumeo::LineSource([&](std::optional<double>) {
                   if (inputs.empty()) return ClientInput::closed();
                   auto input = inputs.front();
                   inputs.pop_front();
                   return input;
               }),
               [&](const std::string& line) { sent.push_back(line); });
    EXPECT_EQ(sent, (std::vector<std::string>{parseError, R"({"id":1,"jsonrpc":"2.0","result":{}})"}));
}

// The limit is inclusive. One character over it gives the parse error even for blanks, while a
// ping padded to exactly the maximum is answered.
TEST_F(MCPServerTest, ALineOverTheLimitIsNotRead) {
    // Blanks alone would be ignored; over the limit they are not looked at.
    EXPECT_EQ(server.answer(std::string(plumeo::LineReader::maximumLineLength + 1, ' ')), parseError);
    // The subtraction below takes off this text's length so that text and blanks together reach
    // the limit exactly.
    const std::string padded = R"({"id":1,"method":"ping"})";
    EXPECT_EQ(server.answer(padded + std::string(plumeo::LineReader::maximumLineLength - padded.size(), ' ')),
              R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

TEST_F(MCPServerTest, AnAllocationFailureDoesNotEndTheConversation) {
    std::deque<std::string> lines{R"({"id":1,"method":"ping"})", R"({"id":2,"method":"ping"})"};
    std::vector<std::string> sent;
    // The exchange in the writer returns the old value while setting the flag, so the first write
    // throws and later ones succeed.
    bool failed = false;
    server.run(plumeo::SimpleLineSource([&]() -> std::optional<std::string> {
                   if (lines.empty()) return std::nullopt;
                   auto line = lines.front();
                   lines.pop_front();
                   return line;
               }),
               [&](const std::string& line) {
                   // Writing the first reply runs out of memory.
                   if (!std::exchange(failed, true)) throw std::bad_alloc();
                   sent.push_back(line);
               });
    // The lost reply is not sent again, and no error takes its place. Only the second request is
    // answered.
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"id":2,"jsonrpc":"2.0","result":{}})"}));
}

TEST(MCPServerEncoding, RepairsTextThatIsNotUTF8) {
    // The byte FF cannot occur in UTF-8. It is replaced by EF BF BD, the encoding of U+FFFD, so
    // the output stays valid and the text around it is kept.
    EXPECT_EQ(MCPServer::encode(JSONValue::object({{"text", std::string("a\xFF")}})), "{\"text\":\"a\xEF\xBF\xBD\"}");
}
