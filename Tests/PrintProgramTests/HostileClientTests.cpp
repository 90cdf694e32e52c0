// The print program against a client that tries to exhaust it: thousands of
// pipelined prints, lines of many megabytes.

#include "Platform/FileSystem.hpp"
#include "PlumeoCore/Conversation/JSONValue.hpp"
#include "PlumeoCore/Conversation/MCPServer.hpp"
#include "Support/EventDeadline.hpp"
#include "Support/TestScheduler.hpp"
#include "Support/TestSupport.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

using plumeo::JSONValue;
using testing_support::ProcessOptions;
using testing_support::TemporaryFolder;

namespace {

const std::string program = PELMORA_PLUMEO_PATH;

const std::string declined =
    "The print was cancelled at the confirmation, so nothing was printed. Printing needs a person to accept the "
    "confirmation in a conversation they are watching; it cannot be done in a non-interactive run.";

std::vector<JSONValue> messagesOf(const std::string& output) {
    std::vector<JSONValue> messages;
    size_t start = 0;
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        messages.push_back(JSONValue::decode(std::string_view(output).substr(start, end - start)).value_or(JSONValue()));
    }
    EXPECT_EQ(start, output.size()) << "the output ends in the middle of a line";
    return messages;
}

// The most resident memory that the test's only child process has taken,
// in bytes, as its /proc status tells; nothing when there is not exactly one
// child or no such line.
std::optional<size_t> peakMemoryOfTheChild() {
    std::ifstream children("/proc/self/task/" + std::to_string(::gettid()) + "/children");
    std::vector<int> pids;
    for (int pid; children >> pid;) pids.push_back(pid);
    if (pids.size() != 1) return std::nullopt;
    std::ifstream status("/proc/" + std::to_string(pids[0]) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        size_t kilobytes = 0;
        if (fields >> kilobytes) return kilobytes * 1024;
    }
    return std::nullopt;
}

class HostileClient : public testing::Test {
protected:
    TemporaryFolder home;
    ProcessOptions options;

    void SetUp() override {
        options.environment["HOME"] = home.path().string();
        options.environment["XDG_CONFIG_HOME"] = std::nullopt;
        options.environment["XDG_DATA_HOME"] = std::nullopt;
        options.environment["XDG_CACHE_HOME"] = std::nullopt;
        options.environment["XDG_RUNTIME_DIR"] = std::nullopt;
    }
};

}  // namespace

// Each print plans against the scheduler, so a thousand calls (well beyond
// the depth that used to overflow the stack) keep the test fair; the
// conversation's own tests pipeline ten thousand.
TEST_F(HostileClient, AThousandPipelinedPrintsAreEachAnswered) {
    testing_support::TestScheduler scheduler;
    scheduler.addEmulatedPrinter(
        "Office", *platform::readWholeFile(testing_support::supportFolder() / "emulated-printer-attributes.txt"));
    scheduler.command({"lpadmin", "-d", "Office"});
    std::filesystem::create_directories(home.path() / "Downloads");
    testing_support::writeFile(home.path() / "Downloads/report.pdf", testing_support::samplePDF());
    // The print log as a folder: every write to it fails at once, and is
    // ignored, so that thousands of declined prints do not grow a log that
    // each change reads whole.
    std::filesystem::create_directories(home.path() / ".local/share/co.pelmora.plumeo/prints.jsonl");
    options.environment.merge(scheduler.clientEnvironment());

    constexpr int calls = 1000;
    std::string input =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"elicitation":{}}}})" "\n";
    for (int id = 1; id <= calls; ++id) {
        input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                 R"(,"method":"tools/call","params":{"name":"print_pdf","arguments":{"path":"~/Downloads/report.pdf"}}})" "\n";
    }
    const auto result = testing_support::runProcess(program, {"mcp"}, input, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, "");

    // The first questions stay open until the input closes; on a machine
    // slow enough that the calls outlast the question's deadline, the
    // program rightly withdraws the oldest, which frees a place for a new
    // one. Either way no more than the limit are ever open at once, and the
    // limit is reached.
    std::set<std::string> open;
    const auto questionId = [](const JSONValue* id) { return id && id->string() ? *id->string() : std::string(); };
    size_t mostOpen = 0;
    std::map<long long, int> repliesTo;
    for (const auto& message : messagesOf(result.output)) {
        if (const auto* method = message.member("method")) {
            if (*method == JSONValue("notifications/cancelled")) {
                const auto* asked = message.member("params") ? message.member("params")->member("requestId") : nullptr;
                ASSERT_NE(asked, nullptr) << plumeo::JSONEncoder::wire().encode(message);
                EXPECT_EQ(open.erase(questionId(asked)), 1u) << "withdraws a question that is not open";
                continue;
            }
            EXPECT_EQ(*method, JSONValue("elicitation/create"));
            EXPECT_TRUE(open.insert(questionId(message.member("id"))).second) << "asks a question twice";
            mostOpen = std::max(mostOpen, open.size());
            continue;
        }
        const auto id = message.member("id") ? message.member("id")->integer() : std::nullopt;
        ASSERT_TRUE(id) << plumeo::JSONEncoder::wire().encode(message);
        ++repliesTo[*id];
        if (*id == 0) continue;
        EXPECT_EQ(*message.member("result")->member("content")->array()->at(0).member("text")->string(), declined);
    }
    EXPECT_EQ(mostOpen, size_t{plumeo::MCPServer::maximumOpenQuestions});
    ASSERT_EQ(repliesTo.size(), size_t{calls + 1});
    for (const auto& [id, count] : repliesTo) EXPECT_EQ(count, 1) << id;
}

TEST_F(HostileClient, ALineOverTheLimitIsAnsweredUnreadAndTheNextLineServed) {
    testing_support::ChildProcess client(program, {"mcp"}, options);
    // A request that would be answered if it were read: 20 MB of small
    // numbers, which once took well over a gigabyte to decode.
    std::string numbers;
    numbers.reserve(20'000'000);
    while (numbers.size() < 20'000'000) numbers += "1,";
    client.writeLine(R"({"id":"big","method":"ping","params":[)" + numbers + "1]}");
    client.writeLine(R"({"id":"after","method":"ping"})");
    EXPECT_EQ(client.readLine(testing_support::eventDeadline),
              R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(client.readLine(testing_support::eventDeadline), R"({"id":"after","jsonrpc":"2.0","result":{}})");
    // The reader held no more than the limit of it (about 60 MB at the peak
    // with the sanitizers' own memory).
    const auto peak = peakMemoryOfTheChild();
    ASSERT_TRUE(peak);
    EXPECT_LT(*peak, size_t{256} * 1024 * 1024);
    EXPECT_EQ(client.wait(), 0);
}

TEST_F(HostileClient, RequestIdsComeBackExactlyAsSent) {
    std::string input;
    std::vector<std::string> expected;
    for (const auto& [sent, written] : std::vector<std::pair<std::string, std::string>>{
             {"9007199254740993", "9007199254740993"},
             {"-9223372036854775808", "-9223372036854775808"},
             {"18446744073709551615", "18446744073709551615"},
             {"-0", "0"},
             {"1.0", "1"}}) {
        input += R"({"jsonrpc":"2.0","id":)" + sent + R"(,"method":"ping"})" "\n";
        expected.push_back(R"({"id":)" + written + R"(,"jsonrpc":"2.0","result":{}})" "\n");
    }
    const auto result = testing_support::runProcess(program, {"mcp"}, input, options);
    EXPECT_EQ(result.status, 0);
    std::string all;
    for (const auto& line : expected) all += line;
    EXPECT_EQ(result.output, all);
}
