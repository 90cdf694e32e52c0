#include "Platform/FileSystem.hpp"
#include "PlumeoCore/Conversation/JSONValue.hpp"
#include "PlumeoCore/PrintTools/PrintLog.hpp"
#include "Support/EventDeadline.hpp"
#include "Support/TestScheduler.hpp"
#include "Support/TestSupport.hpp"
#include "Support/VirtualDisplay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

using namespace std::chrono_literals;
using plumeo::JSONValue;

namespace {

const std::string program = PELMORA_PLUMEO_PATH;
// Keys on the confirmation window: it opens with Cancel focused, and Tab
// goes on to Print.
const std::vector<std::string> pressPrint{"Tab", "space"};
const std::vector<std::string> pressEscape{"Escape"};

// The print program serving an AI app that cannot ask its user, so that it
// asks in windows of its own, on a private X server; a private scheduler
// with an emulated printer, and a home with two PDFs in Downloads.
class WindowConfirmation : public testing::Test {
protected:
    testing_support::TemporaryFolder home;
    testing_support::VirtualDisplay display;
    testing_support::TestScheduler scheduler;
    testing_support::EmulatedPrinter office = scheduler.addEmulatedPrinter(
        "Office", *platform::readWholeFile(testing_support::supportFolder() / "emulated-printer-attributes.txt"));
    std::unique_ptr<testing_support::ChildProcess> client;

    void SetUp() override {
        scheduler.command({"lpadmin", "-d", "Office"});
        std::filesystem::create_directories(home.path() / "Downloads");
        testing_support::writeFile(home.path() / "Downloads/a.pdf", testing_support::samplePDF());
        testing_support::writeFile(home.path() / "Downloads/b.pdf", testing_support::samplePDF());

        testing_support::ProcessOptions options;
        options.environment = scheduler.clientEnvironment();
        options.environment.merge(display.environment());
        options.environment["HOME"] = home.path().string();
        options.environment["XDG_CONFIG_HOME"] = std::nullopt;
        options.environment["XDG_DATA_HOME"] = std::nullopt;
        options.outputReaderGone = !readsItsOutput();
        client = std::make_unique<testing_support::ChildProcess>(program, std::vector<std::string>{"mcp"}, options);
        client->writeLine(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                          R"("capabilities":{},"clientInfo":{"name":"codex","version":"1.0"}}})");
        if (readsItsOutput()) {
            ASSERT_TRUE(client->readLine(testing_support::eventDeadline));
        }
    }

    virtual bool readsItsOutput() const { return true; }

    void printPDF(int id, const std::string& name) {
        client->writeLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                          R"(,"method":"tools/call","params":{"name":"print_pdf","arguments":{"path":"~/Downloads/)" +
                          name + R"("}}})");
    }

    // The reply lines that come next, by their ids.
    std::map<int, std::string> replies(size_t count) {
        std::map<int, std::string> byId;
        while (byId.size() < count) {
            const auto line = client->readLine(testing_support::eventDeadline);
            if (!line) break;
            const auto reply = JSONValue::decode(*line);
            const auto* id = reply ? reply->member("id") : nullptr;
            if (id && id->number()) byId.emplace(static_cast<int>(*id->number()), *line);
        }
        return byId;
    }

    static bool isError(const std::string& reply) {
        const auto decoded = JSONValue::decode(reply);
        const auto* result = decoded ? decoded->member("result") : nullptr;
        const auto* error = result ? result->member("isError") : nullptr;
        return error == nullptr || error->boolean() == nullptr || *error->boolean();
    }
};

TEST_F(WindowConfirmation, PrintsWhenThePersonPressesPrint) {
    printPDF(2, "a.pdf");
    const auto window = display.waitForWindow("Print “a.pdf”?");
    ASSERT_TRUE(window);
    display.pressKeys(*window, pressPrint);

    const auto reply = replies(1)[2];
    EXPECT_FALSE(isError(reply)) << reply;
    EXPECT_EQ(scheduler.waitForDocuments(office, 1, testing_support::eventDeadline).size(), 1u);
}

TEST_F(WindowConfirmation, ShowsWindowsOneAfterTheOther) {
    printPDF(2, "a.pdf");
    const auto first = display.waitForWindow("Print “a.pdf”?");
    ASSERT_TRUE(first);
    // A second print while the first question is up: its window waits its
    // turn.
    printPDF(3, "b.pdf");
    EXPECT_FALSE(display.waitForWindow("Print “b.pdf”?", 1500ms));

    display.pressKeys(*first, pressEscape);
    const auto second = display.waitForWindow("Print “b.pdf”?");
    ASSERT_TRUE(second);
    EXPECT_FALSE(display.waitForWindow("Print “a.pdf”?", 0ms));
    display.pressKeys(*second, pressPrint);

    auto byId = replies(2);
    ASSERT_EQ(byId.size(), 2u);
    EXPECT_TRUE(isError(byId[2])) << byId[2];
    EXPECT_FALSE(isError(byId[3])) << byId[3];
    const auto received = scheduler.waitForDocuments(office, 1, testing_support::eventDeadline);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].attributes.at("IPP_JOB_NAME"), "b.pdf");
}

TEST_F(WindowConfirmation, TheEndOfTheConversationTakesItsWindowAway) {
    printPDF(2, "a.pdf");
    ASSERT_TRUE(display.waitForWindow("Print “a.pdf”?"));
    EXPECT_EQ(client->wait(), 0);
    // The window process goes with the end of its input.
    const auto end = std::chrono::steady_clock::now() + testing_support::eventDeadline;
    while (display.waitForWindow("Print “a.pdf”?", 0ms) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(display.waitForWindow("Print “a.pdf”?", 0ms));
    EXPECT_TRUE(scheduler.waitForDocuments(office, 1, 300ms).empty());
}

// An AI app that has stopped reading what the print program writes.
class WindowConfirmationUnread : public WindowConfirmation {
protected:
    bool readsItsOutput() const override { return false; }
};

TEST_F(WindowConfirmationUnread, PrintsAndLogsAlthoughNobodyReadsTheReplies) {
    printPDF(2, "a.pdf");
    const auto window = display.waitForWindow("Print “a.pdf”?");
    ASSERT_TRUE(window);
    display.pressKeys(*window, pressPrint);

    EXPECT_EQ(scheduler.waitForDocuments(office, 1, testing_support::eventDeadline).size(), 1u);
    EXPECT_EQ(client->wait(), 0);
    const auto records = plumeo::PrintLog{home.path() / ".local/share/co.pelmora.plumeo/prints.jsonl"}.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].result.kind, plumeo::PrintRecord::Outcome::Kind::sent);
    EXPECT_TRUE(records[0].userWasAsked);
}

}  // namespace
