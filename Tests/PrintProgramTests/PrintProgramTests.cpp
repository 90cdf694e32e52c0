/*
 * Runs the built print program as an AI app does, over its standard streams, and checks its
 * replies, exit status, error output and logs. PrintProgram's run() suits conversations whose
 * whole input is known beforehand. PrintingThroughTheProgram keeps the program running instead, so
 * that a test can answer its confirmation question and follow the job on a private scheduler with
 * an emulated printer. The fixtures derived from it change the conditions under which the program
 * starts, and must do so before the shared SetUp() launches it.
 */
#include "Platform/FileSystem.hpp"
#include "Platform/InfoDictionary.hpp"
#include "PlumeoCore/Conversation/ClientLog.hpp"
#include "PlumeoCore/Conversation/JSONValue.hpp"
#include "PlumeoCore/PrintTools/PrintLog.hpp"
#include "Support/EventDeadline.hpp"
#include "Support/HostilePDFs.hpp"
#include "Support/MacWords.hpp"
#include "Support/TestScheduler.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

using plumeo::JSONEncoder;
using plumeo::JSONValue;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::TemporaryFolder;

namespace {

const std::string program = PELMORA_PLUMEO_PATH;
// Compared whole with standard error, line feed included, so any change to the program's wording
// has to be made here too.
const std::string usage = "usage: pelmora-plumeo mcp   (started by Claude or Codex over STDIO)\n";

// Declares no elicitation capability, so this client cannot ask its user. There is no line feed at
// the end; each test adds it.
const std::string initialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"claude-code","version":"2.0"}}})";
const std::string toolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
// The id is null because no request could be read. As in the other replies expected here, the keys
// stand in alphabetical order and without spaces, which lets the tests compare plain text.
const std::string parseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

// Splits at line feeds and drops them: "a\nb\n" gives a and b, with start ending at 4, the size.
// For "a\nb" start stays at 2 while the size is 3, so the test is marked as failed and the
// unfinished b is left out. Empty output gives no lines.
std::vector<std::string> linesOf(const std::string& output) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(output.substr(start, end - start));
    }
    EXPECT_EQ(start, output.size()) << "the output ends in the middle of a line";
    return lines;
}

// GoogleTest builds a new fixture for each test, so no log or PDF carries over from one test's
// home to the next.
class PrintProgram : public testing::Test {
protected:
    TemporaryFolder home;

    ProcessResult run(const std::vector<std::string>& arguments, const std::string& input,
                      ProcessOptions options = {}, const std::string& executable = program) {
        // emplace leaves a key alone that is already there, so a test that sets its own HOME or
        // XDG_DATA_HOME keeps it.
        options.environment.emplace("HOME", home.path().string());
        options.environment.emplace("XDG_DATA_HOME", std::nullopt);
        return testing_support::runProcess(executable, arguments, input, options);
    }

    // This is the XDG default place for data under HOME. It holds because run() gives
    // XDG_DATA_HOME no value; a test that set one would have to look elsewhere.
    plumeo::ClientLog clientLog() const {
        return {home.path() / ".local/share/co.pelmora.plumeo/clients.jsonl"};
    }
};

// The log line of a print to Office Laser made that long before now.
std::string printLine(std::chrono::days age, const std::string& file) {
    // Read once and kept, so that the same age and file give the same line each time. The tests
    // write a line to the log and later build it again to compare; a fresh clock reading would
    // make the two differ.
    static const platform::Date now = platform::systemClock()();
    return plumeo::PrintRecord{now - age, file, "Office Laser", "Office_Laser", 1, 1,
                               plumeo::PrintRecord::Outcome::sent(7), true}
        .line();
}

}  // namespace

TEST_F(PrintProgram, WrongArgumentsGiveTheUsageLine) {
    // The match is exact: case, a leading space and an extra argument each count.
    // "confirmation-window" is a mode of its own, wrong here because of the second argument.
    const std::vector<std::vector<std::string>> wrong{
        {}, {"MCP"}, {"mcp", "extra"}, {"--help"}, {"-h"}, {""}, {"confirmation-window", "mcp"}, {" mcp"}};
    for (const auto& arguments : wrong) {
        const auto result = run(arguments, "");
        EXPECT_EQ(result.status, 2);
        // The usage line goes to standard error, since standard output carries the conversation.
        EXPECT_EQ(result.errors, usage);
        EXPECT_EQ(result.output, "");
    }
}

// No input is not bad input: there is no parse error to answer and nothing to complain about.
TEST_F(PrintProgram, EndedInputEndsTheConversationAtOnce) {
    const auto result = run({"mcp"}, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors, "");
}

TEST_F(PrintProgram, AConversationWithoutAnswersStillDropsOldPrints) {
    const auto log = home.path() / ".local/share/co.pelmora.plumeo/prints.jsonl";
    std::filesystem::create_directories(log.parent_path());
    // The ages lie on either side of the 30 days that the program's answer about unknown jobs
    // names: 40 days is past it, one day is well within. The kept line must survive unchanged.
    testing_support::writeFile(log, printLine(std::chrono::days(40), "old.pdf") +
                                        printLine(std::chrono::days(1), "recent.pdf"));
    EXPECT_EQ(run({"mcp"}, "").status, 0);
    EXPECT_EQ(platform::readWholeFile(log), printLine(std::chrono::days(1), "recent.pdf"));
}

// Old prints are dropped after the first answer has gone out: however long
// another copy of the program holds the log's lock, the client is answered.
TEST_F(PrintProgram, AnswersBeforeTouchingThePrintLog) {
    const auto log = home.path() / ".local/share/co.pelmora.plumeo/prints.jsonl";
    std::filesystem::create_directories(log.parent_path());
    const std::string recent = printLine(std::chrono::days(1), "recent.pdf");
    testing_support::writeFile(log, printLine(std::chrono::days(40), "old.pdf") + recent);
    // The lock is a file beside the log, with ".lock" added to its name. It sits in a unique_ptr
    // so that the test can let go of it midway.
    auto lock = std::make_unique<testing_support::LockHeldElsewhere>(log.string() + ".lock");

    ProcessOptions options;
    options.environment.emplace("HOME", home.path().string());
    options.environment.emplace("XDG_DATA_HOME", std::nullopt);
    // run() would not do here: it returns a finished result, while this test has to read the
    // answer with the lock still held and the program still running.
    testing_support::ChildProcess client(program, {"mcp"}, options);
    client.writeLine(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
    // Without the answer the test fails at this limit; it never waits for it
    // when the answer comes.
    EXPECT_EQ(client.readLine(std::chrono::seconds(60)), "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}");

    // The lock must go before the wait. The program needs it to drop the old print, so waiting
    // first could leave each side waiting for the other.
    lock.reset();
    EXPECT_EQ(client.wait(), 0);
    EXPECT_EQ(platform::readWholeFile(log), recent);
}

TEST_F(PrintProgram, OneRequestGetsExactlyOneReplyLine) {
    const auto result = run({"mcp"}, R"({"jsonrpc":"2.0","id":7,"method":"ping"})" "\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST_F(PrintProgram, ALastLineWithoutLineFeedIsStillServed) {
    // The request also lacks the "jsonrpc" member; it is answered all the same, and the reply
    // carries the member.
    const auto result = run({"mcp"}, R"({"id":1,"method":"ping"})");
    EXPECT_EQ(result.output, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST_F(PrintProgram, InitializesListsToolsAndLogsTheClient) {
    const auto result = run({"mcp"}, initialize + "\n" +
                                         R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" +
                                         toolsList + "\n");
    EXPECT_EQ(result.status, 0);
    // Read from the file beside the program, so that the expected reply follows the build's
    // version without a change here.
    const auto version = platform::InfoDictionary::at(std::filesystem::path(program).parent_path() / "Info.json")
                             .string("CFBundleShortVersionString");
    ASSERT_TRUE(version);
    const auto lines = linesOf(result.output);
    // Three messages but two replies: the notification has no id and gets no answer.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"pelmora-plumeo","title":"Pelmora Plumeo","version":")" +
                  *version + R"("}}})");
    const auto listing = JSONValue::decode(lines[1]);
    ASSERT_TRUE(listing);
    std::vector<std::string> names;
    for (const auto& tool : *listing->member("result")->member("tools")->array()) {
        names.push_back(*tool.member("name")->string());
    }
    // The order of the tools counts as well as their names.
    EXPECT_EQ(names, (std::vector<std::string>{"list_printers", "find_pdfs", "print_pdf", "get_job", "cancel_job"}));
    const auto entries = clientLog().entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].client, "claude-code");
}

TEST_F(PrintProgram, ToolDescriptionsSpeakOfThisComputer) {
    const auto result = run({"mcp"}, initialize + "\n" + toolsList + "\n");
    EXPECT_EQ(result.status, 0);
    const auto lines = linesOf(result.output);
    ASSERT_EQ(lines.size(), 2u);
    // The AI app reads these texts and acts on them.
    EXPECT_EQ(testing_support::macWordIn(lines[1]), std::nullopt) << lines[1];
    EXPECT_NE(lines[1].find("this computer's print system"), std::string::npos) << lines[1];
}

TEST_F(PrintProgram, ListsPrintersAndFindsPDFsForAnAIApp) {
    testing_support::TestScheduler scheduler;
    scheduler.addEmulatedPrinter(
        "Office", *platform::readWholeFile(testing_support::supportFolder() / "emulated-printer-attributes.txt"));
    // The PDF lies one folder below Downloads, so finding it takes a search that goes into
    // subfolders. The query differs from its name in case and has spaces around it.
    std::filesystem::create_directories(home.path() / "Downloads/tax");
    testing_support::writeFile(home.path() / "Downloads/tax/Été-2025.pdf", testing_support::samplePDF());

    ProcessOptions options;
    // This assignment replaces the whole map, so it has to come before the single entries; after
    // them it would wipe them out.
    options.environment = scheduler.clientEnvironment();
    options.environment["HOME"] = home.path().string();
    options.environment["XDG_CONFIG_HOME"] = std::nullopt;
    const auto result =
        run({"mcp"},
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_printers","arguments":{}}})" "\n"
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"find_pdfs","arguments":{"query":" été "}}})" "\n",
            options);
    EXPECT_EQ(result.status, 0);
    const auto lines = linesOf(result.output);
    ASSERT_EQ(lines.size(), 2u);

    const auto printers = JSONValue::decode(lines[0]);
    ASSERT_TRUE(printers);
    const auto& printersContent = *printers->member("result")->member("content")->array();
    // A tool's answer is JSON written as a string inside the JSON reply, so it is decoded a second
    // time.
    const auto printersAnswer = JSONValue::decode(*printersContent.at(0).member("text")->string());
    ASSERT_TRUE(printersAnswer) << lines[0];
    ASSERT_EQ(printersAnswer->member("printers")->array()->size(), 1u);
    EXPECT_EQ(*printersAnswer->member("printers")->array()->at(0).member("queue"), JSONValue("Office"));

    const auto found = JSONValue::decode(lines[1]);
    ASSERT_TRUE(found);
    const auto foundAnswer =
        JSONValue::decode(*found->member("result")->member("content")->array()->at(0).member("text")->string());
    ASSERT_TRUE(foundAnswer) << lines[1];
    const auto& pdfs = *foundAnswer->member("pdfs")->array();
    ASSERT_EQ(pdfs.size(), 1u);
    EXPECT_EQ(*pdfs[0].member("path"), JSONValue((home.path() / "Downloads/tax/Été-2025.pdf").string()));
    // An empty array, not a missing member, says that no folder was skipped.
    EXPECT_EQ(*foundAnswer->member("foldersNotSearched"), JSONValue(JSONValue::Array{}));
}

TEST_F(PrintProgram, WithoutAnInformationDictionaryTheVersionIs000) {
    TemporaryFolder elsewhere;
    // Nothing else is copied, so there is no Info.json beside this program to take a version from.
    const auto copy = elsewhere.path() / "pelmora-plumeo";
    std::filesystem::copy_file(program, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    const auto result = run({"mcp"}, initialize + "\n", {}, copy.string());
    // at(0) throws when there is no reply, which fails the test instead of reading past the end.
    const auto reply = JSONValue::decode(linesOf(result.output).at(0));
    EXPECT_EQ(*reply->member("result")->member("serverInfo")->member("version"), JSONValue("0.0.0"));
}

TEST_F(PrintProgram, BadInputNeverStopsTheConversation) {
    // The brackets balance, so this is well-formed JSON whose trouble is its depth: a decoder that
    // calls itself for each level would need 100000 nested calls.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // A line of many megabytes, just within the longest that is read.
    const std::string huge = R"({"id":"big","method":"ping","params":")" + std::string(8 * 1024 * 1024 - 64, 'x') + "\"}";
    // Eight lines go in and eight replies must come out, in order. The first six fail in different
    // ways: no JSON, a bare array, bytes that cannot occur in UTF-8, a method that is a number,
    // deep nesting, and braces never closed. The long line adds 40 characters around 8388544 x's,
    // 8388584 in all and 24 short of 8 MiB, and is answered. The last ping shows that the
    // conversation still runs.
    const auto result = run({"mcp"}, "not json\n"
                                     "[1,2]\n"
                                     "\xFF\xFE\n"
                                     R"({"id":1,"method":5})" "\n" +
                                         deep + "\n" + std::string(100000, '{') + "\n" + huge + "\n" +
                                         R"({"id":"end","method":"ping"})" "\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(linesOf(result.output),
              (std::vector<std::string>{parseError, parseError, parseError, parseError, parseError, parseError,
                                        R"({"id":"big","jsonrpc":"2.0","result":{}})",
                                        R"({"id":"end","jsonrpc":"2.0","result":{}})"}));
}

TEST_F(PrintProgram, GoesOnServingWhenNobodyReadsItsOutput) {
    ProcessOptions options;
    options.environment["HOME"] = home.path().string();
    // Writing to a pipe that nobody reads raises SIGPIPE, which by default ends a process. The
    // ping comes first so that a reply has already failed when initialize arrives; the client's
    // log entry then proves that the later request was still handled.
    options.outputReaderGone = true;
    const auto result = run({"mcp"}, R"({"id":0,"method":"ping"})" "\n" + initialize + "\n", options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(clientLog().entries().size(), 1u);
}

TEST_F(PrintProgram, AWindowProcessWithoutAQuestionShowsNothing) {
    // Alone, this argument is accepted, so the status is 0 and not the 2 of the usage line.
    const auto result = run({"confirmation-window"}, "Print “a.pdf”?\nOn Office");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "");
}

namespace {

// The print program as an AI app runs it: a private scheduler with an
// emulated printer, a home with a PDF in Downloads, and a client that can
// ask its user.
class PrintingThroughTheProgram : public PrintProgram {
protected:
    // The order of the members matters: office is made by calling scheduler, so scheduler must be
    // declared first. Members are destroyed in reverse, so client goes before the scheduler it
    // talks to.
    testing_support::TestScheduler scheduler;
    testing_support::EmulatedPrinter office = scheduler.addEmulatedPrinter(
        "Office", *platform::readWholeFile(testing_support::supportFolder() / "emulated-printer-attributes.txt"));
    std::unique_ptr<testing_support::ChildProcess> client;
    int nextId = 1;
    // The PDF reader's limits lowered for the program, if they are.
    std::optional<std::string> readerLimits;

    // The default printer and the PDF are in place before the program starts, and readerLimits is
    // read here, once. A derived fixture that wants other limits has to set them before this runs.
    void SetUp() override {
        scheduler.command({"lpadmin", "-d", "Office"});
        std::filesystem::create_directories(home.path() / "Downloads");
        testing_support::writeFile(home.path() / "Downloads/report.pdf", testing_support::samplePDF());
        ProcessOptions options;
        options.environment = scheduler.clientEnvironment();
        options.environment["HOME"] = home.path().string();
        options.environment["XDG_CONFIG_HOME"] = std::nullopt;
        options.environment["XDG_DATA_HOME"] = std::nullopt;
        options.environment["XDG_CACHE_HOME"] = std::nullopt;
        options.environment["XDG_RUNTIME_DIR"] = std::nullopt;
        options.environment["PLUMEO_PDF_READER_LIMITS"] = readerLimits;
        client = std::make_unique<testing_support::ChildProcess>(program, std::vector<std::string>{"mcp"}, options);
        // The elicitation capability makes the program put its question through this client.
        // Reading the reply here also keeps it from being taken for the answer to a test's first
        // call.
        EXPECT_TRUE(request("initialize", R"({"protocolVersion":"2025-06-18","capabilities":{"elicitation":{}},)"
                                          R"("clientInfo":{"name":"claude-code","version":"2.0"}})"));
    }

    // Waits up to the deadline. Silence fails the test but still returns an empty value, so the
    // caller can go on; a line that does not decode gives the same empty value.
    JSONValue nextMessage() {
        const auto line = client->readLine(testing_support::eventDeadline);
        EXPECT_TRUE(line) << "the print program did not answer";
        return line ? JSONValue::decode(*line).value_or(JSONValue()) : JSONValue();
    }

    // `params` is pasted in as raw JSON. The next message is taken for the reply without comparing
    // ids, so this fits methods that ask no question in between. An error reply gives nothing.
    std::optional<JSONValue> request(const std::string& method, const std::string& params) {
        const int id = nextId++;
        client->writeLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
                          R"(","params":)" + params + "}");
        const auto reply = nextMessage();
        if (reply.member("result") == nullptr) return std::nullopt;
        return *reply.member("result");
    }

    // Calls the tool; the answer's JSON, or its error text as a string.
    JSONValue call(const std::string& tool, const std::string& arguments, bool accept = true) {
        const int id = nextId++;
        client->writeLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                          R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments + "}}");
        JSONValue message = nextMessage();
        // The question is a request from the program with an id of its own, which the answer must
        // repeat; encoding the value keeps a string id in its quotes. When the tool refuses before
        // asking, the first message is already the answer and this step is skipped.
        if (const auto* method = message.member("method"); method && *method == JSONValue("elicitation/create")) {
            client->writeLine(R"({"jsonrpc":"2.0","id":)" + JSONEncoder::wire().encode(*message.member("id")) +
                              R"(,"result":{"action":")" + (accept ? "accept" : "decline") + R"("}})");
            message = nextMessage();
        }
        // The final message must belong to this call, not to the question or to an earlier
        // request.
        EXPECT_EQ(message.member("id") ? *message.member("id") : JSONValue(), JSONValue(id));
        const auto* result = message.member("result");
        if (result == nullptr) return JSONValue();
        const auto& text = *result->member("content")->array()->at(0).member("text")->string();
        // Error texts are plain sentences, not JSON, so they come back as a string value. A test
        // can then compare the whole answer with the expected sentence.
        if (*result->member("isError") == JSONValue(true)) return JSONValue(text);
        return JSONValue::decode(text).value_or(JSONValue());
    }

    // Also serves as a check that a print was sent: an answer without a job id, such as a refusal,
    // fails the test and shows itself, and 0 is returned.
    int jobIdOf(const JSONValue& answer) {
        const auto* id = answer.member("jobId");
        EXPECT_NE(id, nullptr) << JSONEncoder::wire().encode(answer);
        return id ? static_cast<int>(*id->number()) : 0;
    }

    std::string stateOf(int id) {
        const auto status = call("get_job", R"({"jobId":)" + std::to_string(id) + "}");
        // Without a state the whole answer is returned, so that a failed comparison shows what the
        // program said instead.
        return status.member("state") ? *status.member("state")->string() : JSONEncoder::wire().encode(status);
    }
};

}  // namespace

TEST_F(PrintingThroughTheProgram, PrintsAcceptedPDFsAndFollowsTheJob) {
    const auto sent = call("print_pdf", R"({"path":"~/Downloads/report.pdf","copies":2,"bothSides":true})");
    const auto id = jobIdOf(sent);
    EXPECT_EQ(*sent.member("queue"), JSONValue("Office"));
    EXPECT_EQ(*sent.member("paper"), JSONValue::object({{"name", "iso_a4_210x297mm"},
                                                         {"sizeMm", JSONValue::object({{"width", 210}, {"height", 297}})}}));

    const auto received = scheduler.waitForDocuments(office, 1, testing_support::eventDeadline);
    // Fatal, because the lines below read the first document.
    ASSERT_EQ(received.size(), 1u);
    const auto& attributes = received[0].attributes;
    EXPECT_EQ(attributes.at("IPP_COPIES"), "2");
    EXPECT_EQ(attributes.at("IPP_SIDES"), "two-sided-long-edge");
    // IPP gives media sizes in hundredths of a millimetre: 210 mm becomes 21000 and 297 mm becomes
    // 29700, the same A4 that the answer names.
    EXPECT_NE(attributes.at("IPP_MEDIA_COL").find("x-dimension=21000 y-dimension=29700"), std::string::npos);
    EXPECT_EQ(attributes.at("IPP_JOB_NAME"), "report.pdf");

    std::string state;
    const auto deadline = std::chrono::steady_clock::now() + testing_support::eventDeadline;
    // The printer can have the document before the job counts as completed, so the state is asked
    // for again every 100 ms. The steady clock keeps the deadline right when the system time is
    // changed.
    while ((state = stateOf(id)) != "completed" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(state, "completed");
}

TEST_F(PrintingThroughTheProgram, CancelsAJobHeldOnAStoppedQueue) {
    // A disabled queue still accepts jobs but does not print them. The job therefore stays queued
    // long enough to be cancelled; on a running queue it could finish first.
    scheduler.command({"cupsdisable", "Office"});
    const auto id = jobIdOf(call("print_pdf", R"({"path":"~/Downloads/report.pdf"})"));
    EXPECT_EQ(stateOf(id), "queued");
    const auto cancelled = call("cancel_job", R"({"jobId":)" + std::to_string(id) + "}");
    EXPECT_EQ(*cancelled.member("state"), JSONValue("cancelled"));
    // Asked again through get_job, so the cancellation must also hold after the reply that
    // announced it.
    EXPECT_EQ(stateOf(id), "cancelled");
}

TEST_F(PrintingThroughTheProgram, ADeclinedPrintSendsNothing) {
    const auto answer = call("print_pdf", R"({"path":"~/Downloads/report.pdf"})", false);
    EXPECT_EQ(answer, JSONValue("The print was cancelled at the confirmation, so nothing was printed. Printing needs a "
                                "person to accept the confirmation in a conversation they are watching; it cannot be "
                                "done in a non-interactive run."));
    // That nothing arrives can be seen only over a span of time, so this waits half a second for a
    // document that must not come.
    EXPECT_TRUE(scheduler.waitForDocuments(office, 1, std::chrono::milliseconds(500)).empty());
}

TEST_F(PrintingThroughTheProgram, AnotherAppsJobIsNotOnRecord) {
    // Sent by lp to the same queue, so the id is a real job there. The program must refuse it
    // because it did not send it, not because the scheduler does not know it.
    const auto output = scheduler.command({"lp", "-d", "Office", (home.path() / "Downloads/report.pdf").string()});
    // "request id is Office-7 (1 file(s))"
    const auto dash = output.find('-');
    ASSERT_NE(dash, std::string::npos) << output;
    // The queue's name has no dash, so the first dash stands before the number. stoi stops at the
    // space: "7 (1 file(s))" gives 7.
    const int id = std::stoi(output.substr(dash + 1));
    EXPECT_EQ(call("get_job", R"({"jobId":)" + std::to_string(id) + "}"),
              JSONValue("Pelmora Plumeo has no job " + std::to_string(id) +
                        " on record. It tells about and cancels only the jobs it sent itself in the last 30 days, "
                        "never a job from another app."));
}

namespace {

// PDFs small on disk that qpdf would take far more memory or time to read,
// with the reader's limits lowered to 64 MiB and a second of processor
// time.
class HostilePDFsThroughTheProgram : public PrintingThroughTheProgram {
protected:
    // Set in the constructor because GoogleTest calls SetUp() after it, and SetUp() starts the
    // program with these limits. Assigned in a test's body they would come too late.
    HostilePDFsThroughTheProgram() { readerLimits = "64,1,60"; }

    static constexpr std::size_t mebibyte = std::size_t{1} << 20;
};

}  // namespace

TEST_F(HostilePDFsThroughTheProgram, AreRefusedAsUnreadableWithoutAskingAndTheConversationGoesOn) {
    const std::vector<std::pair<std::string, std::string>> hostile{
        {"inflating.pdf", testing_support::pdfWithPagesInObjectStreamOf(256 * mebibyte)},
        {"many-pages.pdf", testing_support::pdfWithDirectPages(300'000)},
    };
    for (const auto& [name, pdf] : hostile) {
        testing_support::writeFile(home.path() / "Downloads" / name, pdf);
        const int id = nextId++;
        // Written out instead of using call(), which would quietly accept a question; here a
        // question must be noticed as a failure.
        client->writeLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                          R"(,"method":"tools/call","params":{"name":"print_pdf","arguments":{"path":"~/Downloads/)" +
                          name + R"("}}})");
        // The answer, not a question to the person.
        const JSONValue answer = nextMessage();
        // Only the program's own requests carry a method, so its absence tells an answer from a
        // question.
        EXPECT_EQ(answer.member("method"), nullptr) << name;
        EXPECT_EQ(answer.member("id") ? *answer.member("id") : JSONValue(), JSONValue(id)) << name;
        const auto* result = answer.member("result");
        ASSERT_NE(result, nullptr) << name;
        EXPECT_EQ(*result->member("isError"), JSONValue(true));
        EXPECT_EQ(*result->member("content")->array()->at(0).member("text"),
                  JSONValue("The PDF could not be opened: it is damaged or needs a password."));
        EXPECT_TRUE(request("ping", "{}")) << "no answer after " << name;
    }
    // No waiting is needed: both refusals have been answered by now, so this looks at what has
    // already arrived.
    EXPECT_TRUE(scheduler.waitForDocuments(office, 1, std::chrono::milliseconds(0)).empty());
    // A PDF of its own is still printed.
    jobIdOf(call("print_pdf", R"({"path":"~/Downloads/report.pdf"})"));
    // Exactly one document in total also shows that neither of the refused PDFs reached the
    // printer later.
    EXPECT_EQ(scheduler.waitForDocuments(office, 1, testing_support::eventDeadline).size(), 1u);
}

TEST_F(HostilePDFsThroughTheProgram, APDFThatTakesTooLongToShrinkIsRefusedAfterTheQuestion) {
    // 200 MiB of page content is more than three times the reader's memory limit. Unlike the PDFs
    // above, this one is refused with the message about shrinking, not the one about opening.
    testing_support::writeFile(home.path() / "Downloads/poster.pdf", testing_support::pdfWithContentOf(200 * mebibyte));
    const auto answer = call("print_pdf", R"({"path":"~/Downloads/poster.pdf","paper":"iso_a4_210x297mm",)"
                                          R"("shrinkToFit":true})");
    EXPECT_EQ(answer, JSONValue("The PDF could not be shrunk to fit the paper. Nothing was printed."));
    EXPECT_TRUE(request("ping", "{}"));
    EXPECT_TRUE(scheduler.waitForDocuments(office, 1, std::chrono::milliseconds(500)).empty());
}

namespace {

// The program as a shell with `ulimit -f 16384` starts it: room for its
// modules' and its reader's copies, not for a PDF of 20 MiB.
class PrintingUnderAFileSizeLimit : public PrintingThroughTheProgram {
protected:
    void SetUp() override {
        // Held while the base SetUp() starts the program, because a child process inherits the
        // limit and keeps it through exec. 16 << 20 is 16777216 bytes, the same as 16384 blocks of
        // 1024. It is confined to this function since the test itself later writes a larger file.
        const testing_support::FileSizeLimit limit(std::size_t{16} << 20);
        PrintingThroughTheProgram::SetUp();
    }
};

}  // namespace

// A write past the limit would end the program with SIGXFSZ and leave the
// AI app without an answer; it fails with EFBIG instead, which is told.
TEST_F(PrintingUnderAFileSizeLimit, APDFTheCopyCannotHoldIsRefusedAndTheConversationGoesOn) {
    const auto downloads = home.path() / "Downloads";
    // The percent sign opens a PDF comment, so the 20 MiB of spaces up to the line feed are
    // padding that a reader skips. At more than 20971520 bytes the file is over the limit of
    // 16777216.
    testing_support::writeFile(downloads / "large.pdf",
                               testing_support::samplePDF() + "%" + std::string(std::size_t{20} << 20, ' ') + "\n");
    // The limit goes by the position written to, not by the blocks used on disk, so a copy of this
    // 64 MiB gap runs into it as well.
    testing_support::writeWithAGapBeforeCrossReferences(downloads / "sparse.pdf", testing_support::samplePDF(),
                                                        off_t{64} << 20);
    for (const std::string name : {"large.pdf", "sparse.pdf"}) {
        // The folder is the XDG default for caches under HOME, since SetUp() gives XDG_CACHE_HOME
        // no value. "File too large" is the system's own text for EFBIG.
        EXPECT_EQ(call("print_pdf", R"({"path":"~/Downloads/)" + name + R"("})"),
                  JSONValue("Pelmora Plumeo could not keep its private copy of the PDF in " +
                            (home.path() / ".cache/co.pelmora.plumeo").string() +
                            ": File too large. Nothing was printed. Ask the user to make room on that disk, or to "
                            "make that folder one of their own that they can write to, then print again."))
            << name;
        EXPECT_TRUE(request("ping", "{}")) << "no answer after " << name;
    }
    // The small PDF fits under the same limit, so two failed copies must not keep the next print
    // from going through.
    jobIdOf(call("print_pdf", R"({"path":"~/Downloads/report.pdf"})"));
    EXPECT_EQ(scheduler.waitForDocuments(office, 1, testing_support::eventDeadline).size(), 1u);
}
