/*
 * Talks to the print program directly, without the SDK client, and answers its questions by
 * pressing keys in windows on a test display. Each test sends print requests with numeric ids,
 * waits for a window by its title, and then checks the replies, the printer or the log. The
 * derived fixture repeats the setup with a reader that has gone away, so its test relies on the
 * printer and the log alone.
 */
#include "AskingInWindows.hpp"
#include "PlumeoCore/Conversation/JSONValue.hpp"
#include "PlumeoCore/PrintTools/PrintLog.hpp"

#include <chrono>
#include <filesystem>
#include <map>

using namespace std::chrono_literals;
using plumeo::JSONValue;

namespace {

const std::string program = PELMORA_PLUMEO_PATH;

// The program asking in windows, with two PDFs in Downloads.
class WindowConfirmation : public AskingInWindows {
protected:
    void SetUp() override {
        AskingInWindows::SetUp();
        // Both files are in place before the program starts.
        addPDF("a.pdf");
        addPDF("b.pdf");
        // Both settings follow readsItsOutput(), the first inverted: true gives outputReaderGone
        // false. The virtual call reaches the derived override because SetUp runs after
        // construction.
        startProgram(program, {.outputReaderGone = !readsItsOutput()}, readsItsOutput());
    }

    virtual bool readsItsOutput() const { return true; }

    // The reply lines that come next, by their ids.
    std::map<int, std::string> replies(size_t count) {
        std::map<int, std::string> byId;
        // Counts distinct ids, not lines: lines without a numeric id are skipped, and emplace
        // keeps the first line for a repeated id. If no further line comes, the map is returned
        // with fewer than count entries.
        while (byId.size() < count) {
            const auto line = client->readLine(testing_support::eventDeadline);
            if (!line) break;
            const auto reply = JSONValue::decode(*line);
            const auto* id = reply ? reply->member("id") : nullptr;
            if (id && id->number()) byId.emplace(static_cast<int>(*id->number()), *line);
        }
        return byId;
    }
};

TEST_F(WindowConfirmation, PrintsWhenThePersonPressesPrint) {
    printPDF(2, "a.pdf");
    const auto window = display.waitForWindow("Print “a.pdf”?");
    ASSERT_TRUE(window);
    display.pressKeys(*window, pressPrint);

    // The reply is copied out of the temporary map. If id 2 is missing, operator[] yields an empty
    // string.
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
    // A zero timeout asks about the present moment: the first window must already be gone when the
    // second is up.
    EXPECT_FALSE(display.waitForWindow("Print “a.pdf”?", 0ms));
    display.pressKeys(*second, pressPrint);

    // Keyed by id, so the test does not depend on which reply is written first. Id 2 was dismissed
    // with Escape and must be an error; id 3 was printed.
    auto byId = replies(2);
    ASSERT_EQ(byId.size(), 2u);
    EXPECT_TRUE(isError(byId[2])) << byId[2];
    EXPECT_FALSE(isError(byId[3])) << byId[3];
    const auto received = scheduler.waitForDocuments(office, 1, testing_support::eventDeadline);
    ASSERT_EQ(received.size(), 1u);
    // The count alone would also pass if the wrong file had been printed; the job name tells them
    // apart.
    EXPECT_EQ(received[0].attributes.at("IPP_JOB_NAME"), "b.pdf");
}

TEST_F(WindowConfirmation, TheEndOfTheConversationTakesItsWindowAway) {
    printPDF(2, "a.pdf");
    ASSERT_TRUE(display.waitForWindow("Print “a.pdf”?"));
    // No key has been pressed, so the program must exit with 0 while its question is still
    // unanswered.
    EXPECT_EQ(client->wait(), 0);
    // The window process goes with the end of its input.
    const auto end = std::chrono::steady_clock::now() + testing_support::eventDeadline;
    // The window may outlast the program briefly, so poll until it is gone or the deadline passes;
    // the check after the loop decides.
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
    // Waiting for the exit before opening the log means the program can no longer be writing to
    // it.
    EXPECT_EQ(client->wait(), 0);
    const auto records = plumeo::PrintLog{home.path() / ".local/share/co.pelmora.plumeo/prints.jsonl"}.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].result.kind, plumeo::PrintRecord::Outcome::Kind::sent);
    EXPECT_TRUE(records[0].userWasAsked);
}

}  // namespace
