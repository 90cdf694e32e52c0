/*
 * Runs the print program behind a Node client and checks both what that client reports and what
 * reaches an emulated printer. A test hands a scenario to client.mjs and reads back one line of
 * JSON with members such as question, isError and text. Most tests go through client(), which
 * blocks until the process ends; the window test starts the process itself, since it must press
 * keys while the client is still running. GoogleTest builds a new fixture for each test, so
 * documents are counted from zero every time.
 */
#include "Platform/FileSystem.hpp"
#include "PlumeoCore/Conversation/JSONValue.hpp"
#include "Support/EventDeadline.hpp"
#include "Support/TestScheduler.hpp"
#include "Support/TestSupport.hpp"
#include "Support/VirtualDisplay.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using plumeo::JSONValue;

namespace {

const std::string program = PELMORA_PLUMEO_PATH;
const std::filesystem::path sdkClient = SDK_CLIENT_FOLDER;

// The print program as an AI app built on the official MCP SDK runs it, on
// a private scheduler with an emulated printer and a home with a PDF in
// Downloads.
class SDKClient : public testing::Test {
protected:
    testing_support::TemporaryFolder home;
    testing_support::TestScheduler scheduler;
    // Must stay below scheduler: members are initialised in declaration order, and this
    // initialiser calls into scheduler.
    testing_support::EmulatedPrinter office = scheduler.addEmulatedPrinter(
        "Office", *platform::readWholeFile(testing_support::supportFolder() / "emulated-printer-attributes.txt"));

    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing SDK shows up
        // as this one message and not as a puzzling Node error.
        ASSERT_TRUE(std::filesystem::exists(sdkClient / "node_modules/@modelcontextprotocol/sdk"))
            << "the MCP SDK is not installed: run scripts/install-node-packages Tests/PrintProgramTests/sdk-client " << sdkClient;
        // Makes Office the default destination, as the print scenarios name a file but no printer.
        scheduler.command({"lpadmin", "-d", "Office"});
        std::filesystem::create_directories(home.path() / "Downloads");
        testing_support::writeFile(home.path() / "Downloads/report.pdf", testing_support::samplePDF());
    }

    testing_support::ProcessOptions options() const {
        testing_support::ProcessOptions options;
        options.environment = scheduler.clientEnvironment();
        options.environment["HOME"] = home.path().string();
        // With no XDG folders of its own, a program following the XDG convention falls back to
        // folders under HOME, which is the temporary one.
        options.environment["XDG_CONFIG_HOME"] = std::nullopt;
        options.environment["XDG_DATA_HOME"] = std::nullopt;
        options.environment["XDG_CACHE_HOME"] = std::nullopt;
        options.environment["XDG_RUNTIME_DIR"] = std::nullopt;
        // Without a display from the developer's session, no question can open on the real
        // desktop. The window test puts its own display back in.
        options.environment["DISPLAY"] = std::nullopt;
        options.environment["WAYLAND_DISPLAY"] = std::nullopt;
        return options;
    }

    // What the client saw, from its one line of JSON.
    JSONValue client(const std::vector<std::string>& scenario,
                     const testing_support::ProcessOptions& options) const {
        const auto result = testing_support::runProcess("/usr/bin/env", command(scenario), "", options);
        // EXPECT and not ASSERT, because ASSERT returns without a value and so compiles only in
        // void functions. Output that does not parse becomes a default JSONValue.
        EXPECT_EQ(result.status, 0) << result.errors;
        return JSONValue::decode(result.output).value_or(JSONValue());
    }

    JSONValue client(const std::vector<std::string>& scenario) const { return client(scenario, options()); }

    static std::vector<std::string> command(const std::vector<std::string>& scenario) {
        // The scenario goes last: {"tools"} becomes node, client.mjs, the program's path, tools.
        // The callers run this through env, which looks node up in PATH.
        std::vector<std::string> arguments{"node", (sdkClient / "client.mjs").string(), program};
        arguments.insert(arguments.end(), scenario.begin(), scenario.end());
        return arguments;
    }
};

TEST_F(SDKClient, ConnectsAndListsTheFiveToolsInOrder) {
    const auto seen = client({"tools"});
    EXPECT_EQ(*seen.member("server")->member("name"), JSONValue("pelmora-plumeo"));
    // Comparing whole arrays also catches an extra, missing or reordered tool.
    EXPECT_EQ(*seen.member("tools"),
              JSONValue::array({"list_printers", "find_pdfs", "print_pdf", "get_job", "cancel_job"}));
}

TEST_F(SDKClient, PrintsWhenThePersonAcceptsTheQuestion) {
    const auto seen = client({"print", "~/Downloads/report.pdf", "accept"});
    ASSERT_NE(seen.member("question"), nullptr);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the question free.
    EXPECT_EQ(seen.member("question")->string()->rfind("Print “report.pdf”?\n", 0), 0u)
        << *seen.member("question")->string();
    EXPECT_EQ(*seen.member("isError"), JSONValue(false));
    // The tool's text is itself JSON inside a string, hence the second decode.
    const auto answer = JSONValue::decode(*seen.member("text")->string()).value_or(JSONValue());
    EXPECT_NE(answer.member("jobId"), nullptr) << *seen.member("text")->string();

    EXPECT_EQ(scheduler.waitForDocuments(office, 1, testing_support::eventDeadline).size(), 1u);
}

TEST_F(SDKClient, SendsNothingWhenThePersonDeclines) {
    const auto seen = client({"print", "~/Downloads/report.pdf", "decline"});
    EXPECT_NE(seen.member("question"), nullptr);
    EXPECT_EQ(*seen.member("isError"), JSONValue(true));
    EXPECT_EQ(seen.member("text")->string()->rfind("The print was cancelled at the confirmation", 0), 0u);
    // Absence can be seen only by giving a document time to arrive, so this uses a short wait in
    // place of the full deadline.
    EXPECT_TRUE(scheduler.waitForDocuments(office, 1, std::chrono::milliseconds(500)).empty());
}

TEST_F(SDKClient, PrintsWhenThePersonPressesPrintInTheProgramsOwnWindow) {
    // A client that cannot ask its user: the print program asks in a window.
    testing_support::VirtualDisplay display;
    auto environment = options();
    // Has to come after options(), which sets DISPLAY and WAYLAND_DISPLAY to nullopt; these
    // assignments replace such entries.
    for (const auto& [name, value] : display.environment()) environment.environment[name] = value;
    testing_support::ChildProcess node("/usr/bin/env", command({"print", "~/Downloads/report.pdf", "window"}),
                                       environment);

    const auto window = display.waitForWindow("Print “report.pdf”?");
    ASSERT_TRUE(window);
    // The window opens with Cancel focused; Tab goes on to Print.
    display.pressKeys(*window, {"Tab", "space"});

    const auto line = node.readLine(testing_support::eventDeadline);
    ASSERT_TRUE(line);
    const auto seen = JSONValue::decode(*line).value_or(JSONValue());
    // The client itself must not have been asked, which shows that the answer came from the
    // window.
    EXPECT_EQ(seen.member("question"), nullptr);
    EXPECT_EQ(*seen.member("isError"), JSONValue(false)) << *line;
    EXPECT_EQ(scheduler.waitForDocuments(office, 1, testing_support::eventDeadline).size(), 1u);
    EXPECT_EQ(node.wait(), 0);
}

}  // namespace
