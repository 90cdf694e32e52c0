// Asking the person, through the client or in a window, while the
// conversation goes on serving.

#include "PlumeoCore/Conversation/MCPServer.hpp"

#include "PlumeoCore/Conversation/Conversation.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <new>
#include <variant>

using plumeo::ClientInput;
using plumeo::Confirmation;
using plumeo::JSONValue;
using plumeo::MCPServer;
using plumeo::Tool;
using plumeo::ToolContext;
using plumeo::ToolReply;
using plumeo::WindowAnswer;

namespace {

// Nothing arrives for this many seconds.
struct Silence {
    // What a limited wait does not use up stays here for the next one: 121 seconds under a limit
    // of 120 leave 1.
    double seconds;
};

// The person answers in the window opened so far with this number (from 0).
struct AnswerWindow {
    // Counts over the whole test, as the fixture keeps its windows from one conversation to the
    // next.
    size_t window;
    WindowAnswer answer;
};

using Step = std::variant<std::string, Silence, AnswerWindow>;

// Never blocks: a script step sets the answer, the conversation finds it when it next polls, and
// the flag records that the window was closed.
class FakeWindow final : public plumeo::ConfirmationWindow {
public:
    std::string message;
    bool offersDontAskAgain = false;
    std::optional<WindowAnswer> given;
    bool closed = false;

    std::optional<WindowAnswer> answer() override { return given; }
    void close() override { closed = true; }
};

// Uses id 0 because converse() drops the reply to that id; the calls in these tests therefore
// start from 1.
const std::string elicitationCapability =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"elicitation":{}}}})";

// The id is spliced in as raw digits, so an integer too large for a double reaches the server
// exactly as written.
std::string printCall(const std::string& id) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"print_pdf","arguments":{}}})";
}

std::string printCall(int id) { return printCall(std::to_string(id)); }

// The id is quoted here, unlike those of the client's calls, because the server names its own
// questions with strings such as confirm-1.
std::string answerLine(const std::string& question, const std::string& action) {
    return R"({"jsonrpc":"2.0","id":")" + question + R"(","result":{"action":")" + action + R"("}})";
}

// Lines are compared as whole strings, so the keys must stand in the order the server writes them.
// A refusal is an ordinary result too, with isError false.
std::string reply(const std::string& id, const std::string& text) {
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + text +
           R"(","type":"text"}],"isError":false}})";
}

std::string reply(int id, const std::string& text) { return reply(std::to_string(id), text); }

std::string cancellation(const std::string& id) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}";
}

const std::string notice1 =
    R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"The print confirmation is no longer waiting for an answer.","requestId":"confirm-1"}})";

// Runs a real server against a scripted client on a clock that moves only when a Silence step is
// consumed, so a timeout of two minutes takes no real time. The server pulls its input through
// next(), also while a call waits for an answer, and what it writes gathers in sent.
class Asking : public testing::Test {
protected:
    testing_support::TemporaryFolder folder;
    const platform::Date start = *platform::parseISO8601("2025-06-18T09:30:00Z");
    platform::MonotonicTime monotonic{};
    std::deque<Step> steps;
    std::vector<std::string> sent;
    // Shared with the server, so that a test can still look at a window after the conversation has
    // let go of it.
    std::vector<std::shared_ptr<FakeWindow>> windows;
    // Gets one entry for each call of next(), including the waits without a limit, which are
    // recorded as nullopt.
    std::vector<std::optional<double>> limitsAsked;
    std::vector<platform::Date> noAskTurnedOn;
    std::vector<std::optional<platform::Date>> lastAcceptedSeen;
    bool offerNoAsk = false;

    // The cast drops fractions of a second: an answer seen after 0.3 seconds still carries the
    // start time, which the tests on recorded dates rely on.
    platform::Date wallNow() const { return start + std::chrono::duration_cast<std::chrono::seconds>(monotonic - platform::MonotonicTime{}); }

    MCPServer server() {
        // print_pdf asks and tells what the person answered.
        Tool asking{plumeo::ToolName::printPDF, "Asks.", plumeo::ToolEffect::prints, JSONValue::object({}),
                    [this](const JSONValue&, const ToolContext& context) {
                        // Noted before the question is put, so it shows only what earlier calls
                        // left behind.
                        lastAcceptedSeen.push_back(context.lastAccepted);
                        plumeo::TurnOnNoAsk turnOn;
                        // Left empty unless the test asks for it; whether this function is present
                        // decides if the window offers its checkbox.
                        if (offerNoAsk) turnOn = [this](platform::Date at) { noAskTurnedOn.push_back(at); };
                        // Returns only when the question has ended, and lines that arrive
                        // meanwhile are served from within this wait.
                        const auto answer = context.askUser("Print “a.pdf”?\nOn Office", turnOn);
                        // A refusal, a timeout and the end of input all come out as the same word,
                        // so tests tell them apart by the notices sent.
                        return ToolReply{answer == Confirmation::accepted ? "accepted" : "declined", false};
                    }};
        MCPServer made{{asking}, "1.0", plumeo::ClientLog{folder.path() / "clients.jsonl"},
                       [this](const std::string& message, bool offers) {
                           auto window = std::make_shared<FakeWindow>();
                           window->message = message;
                           window->offersDontAskAgain = offers;
                           windows.push_back(window);
                           return window;
                       }};
        // Both clocks read the fixture's time: the monotonic one drives the deadlines, the wall
        // clock dates the acceptances.
        made.now = [this] { return wallNow(); };
        made.monotonicNow = [this] { return monotonic; };
        return made;
    }

    // Plays the client for one wait. A line is handed over at once, a window answer ends the wait
    // without any time passing, and a silence moves the clock by at most the limit. When the
    // script has run out, the input is closed, which ends the conversation.
    ClientInput next(std::optional<double> within) {
        limitsAsked.push_back(within);
        while (!steps.empty()) {
            auto& step = steps.front();
            if (auto* line = std::get_if<std::string>(&step)) {
                // Copied before the pop, because line points into the step that pop_front
                // destroys.
                auto text = *line;
                steps.pop_front();
                return ClientInput::line(text);
            }
            if (auto* action = std::get_if<AnswerWindow>(&step)) {
                // The checked access makes a script that answers a window not yet opened fail with
                // an exception.
                windows.at(action->window)->given = action->answer;
                steps.pop_front();
                return ClientInput::nothingInTime();
            }
            auto& silence = std::get<Silence>(step);
            // Without a limit there is no timeout to report, so the whole silence passes and the
            // loop goes on to the step after it.
            if (!within) {
                monotonic += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(silence.seconds));
                steps.pop_front();
                continue;
            }
            // Takes the shorter of limit and silence, and never less than zero, so the clock
            // cannot run backwards on a negative limit.
            const double passed = std::max(0.0, std::min(*within, silence.seconds));
            monotonic += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(passed));
            silence.seconds -= passed;
            if (silence.seconds <= 0) steps.pop_front();
            return ClientInput::nothingInTime();
        }
        return ClientInput::closed();
    }

    std::vector<std::string> converse(std::vector<Step> script) {
        // Only the steps are replaced. The lines sent, the windows and the clock carry over, so a
        // test that converses twice clears sent in between; the server is new each time and
        // numbers its questions from confirm-1 again.
        steps.assign(script.begin(), script.end());
        server().run(plumeo::LineSource([this](std::optional<double> within) { return next(within); }),
                     [this](const std::string& line) { sent.push_back(line); });
        // Drop the initialize reply, if any, to keep the expectations short.
        std::vector<std::string> rest;
        for (const auto& line : sent) {
            // The comma after the zero and the quoted key before it keep ids such as 10 or
            // confirm-1 from matching.
            if (line.find(R"("id":0,)") == std::string::npos) rest.push_back(line);
        }
        return rest;
    }
};

// In this raw string \n is a backslash and an n, the JSON escape of the real line break in the
// tool's message.
const std::string elicitation1 =
    R"({"id":"confirm-1","jsonrpc":"2.0","method":"elicitation/create","params":{"message":"Print “a.pdf”?\nOn Office","requestedSchema":{"properties":{},"type":"object"}}})";

}  // namespace

TEST_F(Asking, TheClientsAcceptanceIsConsent) {
    const auto lines = converse({elicitationCapability, printCall(1), answerLine("confirm-1", "accept"), printCall(2),
                                 answerLine("confirm-2", "accept")});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], elicitation1);
    EXPECT_EQ(lines[1], reply(1, "accepted"));
    EXPECT_NE(lines[2].find(R"("id":"confirm-2")"), std::string::npos);
    EXPECT_EQ(lines[3], reply(2, "accepted"));
    // The second call sees when the person accepted the first.
    EXPECT_EQ(lastAcceptedSeen, (std::vector<std::optional<platform::Date>>{std::nullopt, start}));
}

TEST_F(Asking, EveryOtherAnswerIsARefusalWithoutNotice) {
    // Only a result object whose action is exactly accept gives consent: the list includes an
    // error, the word in capitals and a result that is a bare string.
    for (const auto& answer :
         {answerLine("confirm-1", "decline"), answerLine("confirm-1", "cancel"),
          std::string(R"({"jsonrpc":"2.0","id":"confirm-1","error":{"code":-1,"message":"no"}})"),
          std::string(R"({"jsonrpc":"2.0","id":"confirm-1","result":{"action":"ACCEPT"}})"),
          std::string(R"({"jsonrpc":"2.0","id":"confirm-1","result":"accept"})")}) {
        sent.clear();
        const auto lines = converse({elicitationCapability, printCall(1), answer});
        ASSERT_EQ(lines.size(), 2u) << answer;
        EXPECT_EQ(lines[0], elicitation1);
        EXPECT_EQ(lines[1], reply(1, "declined")) << answer;
    }
}

TEST_F(Asking, NoAnswerIn120SecondsSendsTheNoticeAndIgnoresALateAnswer) {
    // The first wait uses 119.9 of its 120 seconds, and the second reaches the deadline within the
    // next silence. The acceptance is read only after the call has been refused, so it must add no
    // line.
    const auto lines =
        converse({elicitationCapability, printCall(1), Silence{119.9}, Silence{1}, answerLine("confirm-1", "accept")});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], elicitation1);
    EXPECT_EQ(lines[1], notice1);
    EXPECT_EQ(lines[2], reply(1, "declined"));
    ASSERT_GE(limitsAsked.size(), 3u);
    // Entries 0 and 1 fetched the initialize request and the call, so entry 2 is the first wait
    // for the answer.
    EXPECT_EQ(limitsAsked[2], 120.0);  // the first wait is the whole time
}

TEST_F(Asking, AnAnswerAtTheDeadlineComesTooLate) {
    // The silence fills the limit exactly, so the wait ends with nothing in hand and the
    // acceptance is still unread when the deadline is checked.
    const auto lines = converse({elicitationCapability, printCall(1), Silence{120}, answerLine("confirm-1", "accept")});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], notice1);
    EXPECT_EQ(lines[2], reply(1, "declined"));
}

TEST_F(Asking, ACancelledCallGetsTheNoticeAndNoReply) {
    // The cancellation names the client's id 1, while the notice sent back names the server's own
    // confirm-1. The acceptance that follows finds no open question.
    const auto lines = converse({elicitationCapability, printCall(1),
                                 R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
                                 answerLine("confirm-1", "accept"), R"({"jsonrpc":"2.0","id":1,"method":"ping"})"});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], elicitation1);
    EXPECT_EQ(lines[1], notice1);
    // The id is free again once the call ended.
    EXPECT_EQ(lines[2], R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

TEST_F(Asking, TheEndOfInputIsARefusalWithoutNotice) {
    const auto lines = converse({elicitationCapability, printCall(1)});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], elicitation1);
    EXPECT_EQ(lines[1], reply(1, "declined"));
}

TEST_F(Asking, RequestsDuringTheWaitAreServedFirstAndNestedCallsReplyInnermostFirst) {
    // Call 2 is taken up inside the wait of call 1. The acceptance for confirm-1 arrives first,
    // yet it can only be kept until the inner call has replied and the outer wait resumes.
    const auto lines = converse({elicitationCapability, printCall(1), R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
                                 printCall(2), answerLine("confirm-1", "accept"), answerLine("confirm-2", "decline")});
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], elicitation1);
    EXPECT_EQ(lines[1], R"({"id":7,"jsonrpc":"2.0","result":{}})");
    EXPECT_NE(lines[2].find(R"("id":"confirm-2")"), std::string::npos);
    EXPECT_EQ(lines[3], reply(2, "declined"));
    // The outer question was settled while the inner one waited.
    EXPECT_EQ(lines[4], reply(1, "accepted"));
}

TEST_F(Asking, WithoutElicitationAWindowIsAsked) {
    offerNoAsk = true;
    const auto lines = converse({printCall(1), Silence{0.3}, AnswerWindow{0, WindowAnswer::printAndDontAskAgain}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], reply(1, "accepted"));
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]->message, "Print “a.pdf”?\nOn Office");
    EXPECT_TRUE(windows[0]->offersDontAskAgain);
    EXPECT_TRUE(windows[0]->closed);
    // Turned on once, with the moment the answer was seen.
    EXPECT_EQ(noAskTurnedOn, (std::vector<platform::Date>{start}));
    // The conversation never waits more than a tenth of a second.
    for (size_t index = 1; index < limitsAsked.size() - 1; ++index) EXPECT_LE(limitsAsked[index], 0.1);
}

TEST_F(Asking, AWindowOffersTheCheckboxOnlyWithATurnOnFunction) {
    // Even when the window reports the don't-ask-again answer, without a function to turn it on
    // the answer counts as a plain acceptance.
    const auto lines = converse({printCall(1), AnswerWindow{0, WindowAnswer::printAndDontAskAgain}});
    EXPECT_EQ(lines, (std::vector<std::string>{reply(1, "accepted")}));
    EXPECT_FALSE(windows.at(0)->offersDontAskAgain);
    EXPECT_TRUE(noAskTurnedOn.empty());
}

TEST_F(Asking, AWindowDeclinedOrUnansweredIsARefusal) {
    auto lines = converse({printCall(1), AnswerWindow{0, WindowAnswer::declined}});
    EXPECT_EQ(lines, (std::vector<std::string>{reply(1, "declined")}));
    EXPECT_TRUE(windows.at(0)->closed);

    sent.clear();
    // A silence of 121 seconds outlasts the 120 allowed. This run's window has number 1, since the
    // first run's is still in the list.
    lines = converse({printCall(2), Silence{121}});
    EXPECT_EQ(lines, (std::vector<std::string>{reply(2, "declined")}));
    EXPECT_TRUE(windows.at(1)->closed);
}

TEST_F(Asking, APingDuringAWindowIsAnsweredAtOnce) {
    const auto lines = converse({printCall(1), Silence{0.25}, R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
                                 Silence{0.25}, AnswerWindow{0, WindowAnswer::print}});
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"id":7,"jsonrpc":"2.0","result":{}})", reply(1, "accepted")}));
}

TEST_F(Asking, ACancelledWindowCallIsClosedWithoutReply) {
    // The Print is set on a window that is already closed and must neither print nor produce a
    // reply.
    const auto lines = converse({printCall(1),
                                 R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
                                 AnswerWindow{0, WindowAnswer::print}});
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(windows.at(0)->closed);
}

TEST_F(Asking, TheEndOfInputClosesTheWindow) {
    const auto lines = converse({printCall(1)});
    EXPECT_EQ(lines, (std::vector<std::string>{reply(1, "declined")}));
    EXPECT_TRUE(windows.at(0)->closed);
}

TEST_F(Asking, AnOuterWindowIsSettledWhileAnInnerOneWaits) {
    // The outer window's Print is seen during the inner wait; the inner one
    // then runs out of time.
    const auto lines = converse({printCall(1), printCall(2), AnswerWindow{0, WindowAnswer::print}, Silence{130}});
    EXPECT_EQ(lines, (std::vector<std::string>{reply(2, "declined"), reply(1, "accepted")}));
    EXPECT_TRUE(windows.at(0)->closed);
    EXPECT_TRUE(windows.at(1)->closed);
}

TEST_F(Asking, CallsWhoseIdsDifferBeyondADoublesPrecisionAreCancelledApart) {
    // 2^53 and 2^53 + 1 are one double but two requests.
    const std::string first = "9007199254740992", second = "9007199254740993";
    const auto lines = converse({elicitationCapability, printCall(first), printCall(second), cancellation(second),
                                 answerLine("confirm-1", "accept")});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], elicitation1);
    EXPECT_NE(lines[1].find(R"("id":"confirm-2")"), std::string::npos);
    EXPECT_NE(lines[2].find(R"("requestId":"confirm-2")"), std::string::npos);
    EXPECT_EQ(lines[3], reply(first, "accepted"));
}

TEST_F(Asking, ACallWithAnIdBeyondADoublesPrecisionIsCancelledByThatId) {
    const std::string id = "9007199254740993";
    // Read as a double, the id would round to 9007199254740992, the one in the first cancellation.
    // The ping's reply must repeat the digits exactly, and the cancelled call gets no reply at
    // all.
    const auto lines = converse({printCall(id), cancellation("9007199254740992"), Silence{0.2}, cancellation(id),
                                 R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"});
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"id":9007199254740993,"jsonrpc":"2.0","result":{}})"}));
    EXPECT_TRUE(windows.at(0)->closed);
}

TEST_F(Asking, AClientThatCanOnlyOpenLinksIsAskedInAWindow) {
    const auto lines =
        converse({R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"elicitation":{"url":{}}}}})",
                  printCall(1), AnswerWindow{0, WindowAnswer::print}});
    EXPECT_EQ(lines, (std::vector<std::string>{reply(1, "accepted")}));
    EXPECT_EQ(windows.size(), 1u);
}

namespace {

bool isElicitation(const std::string& line) { return line.find(R"("method":"elicitation/create")") != std::string::npos; }

}  // namespace

struct PipelinedCase {
    std::string initialize;
    size_t elicitations;
    size_t windows;
};

class PipelinedCalls : public Asking, public testing::WithParamInterface<PipelinedCase> {};

// A client that pipelines thousands of prints gets a question for the first
// few and a refusal at once for the rest, and every call is answered.
TEST_P(PipelinedCalls, AreAnsweredWithoutOpeningMoreThanTheBoundOfQuestions) {
    // Calls open at once wait inside one another, so without a bound this many would nest ten
    // thousand deep.
    constexpr int calls = 10000;
    std::vector<Step> script{GetParam().initialize};
    for (int id = 1; id <= calls; ++id) script.emplace_back(printCall(id));
    const auto lines = converse(script);

    std::vector<std::string> replies;
    size_t elicitations = 0;
    for (const auto& line : lines) {
        if (isElicitation(line)) {
            ++elicitations;
        } else {
            replies.push_back(line);
        }
    }
    EXPECT_EQ(elicitations, GetParam().elicitations);
    EXPECT_EQ(windows.size(), GetParam().windows);
    ASSERT_EQ(replies.size(), size_t{calls});
    // The calls beyond the bound are refused as they come; the questions
    // then end with the input, innermost first.
    constexpr int bound = MCPServer::maximumOpenQuestions;
    // With a bound of 4 and 10 calls, the replies would come for 5 to 10 here, and then for 4, 3,
    // 2 and 1 below.
    for (int index = 0; index < calls - bound; ++index) ASSERT_EQ(replies[index], reply(bound + 1 + index, "declined"));
    for (int index = 0; index < bound; ++index) ASSERT_EQ(replies[calls - bound + index], reply(bound - index, "declined"));
}

// Runs the same flood once for a client that takes questions and once for one that declares no
// capabilities, where windows must meet the same bound.
INSTANTIATE_TEST_SUITE_P(Ways, PipelinedCalls,
                         testing::Values(PipelinedCase{elicitationCapability, MCPServer::maximumOpenQuestions, 0},
                                         PipelinedCase{R"({"jsonrpc":"2.0","id":0,"method":"initialize"})", 0,
                                                       MCPServer::maximumOpenQuestions}));

TEST_F(Asking, QuestionsAndWindowsShareTheBound) {
    constexpr int bound = MCPServer::maximumOpenQuestions;
    std::vector<Step> script{elicitationCapability};
    for (int id = 1; id <= bound / 2; ++id) script.emplace_back(printCall(id));
    // Initializing again without the capability, while the first questions are still open, sends
    // the later calls to windows.
    script.emplace_back(std::string(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"));
    for (int id = bound / 2 + 1; id <= bound + 2; ++id) script.emplace_back(printCall(id));
    const auto lines = converse(script);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), isElicitation), bound / 2);
    // Subtracting the half instead of halving again keeps the sum at the bound even if that is
    // odd.
    EXPECT_EQ(windows.size(), size_t{bound - bound / 2});
    EXPECT_EQ(lines.at(bound / 2), reply(bound + 1, "declined"));
    EXPECT_EQ(lines.at(bound / 2 + 1), reply(bound + 2, "declined"));
}

TEST_F(Asking, AQuestionIsAskedAgainOnceOneBelowTheBoundIsSettled) {
    constexpr int bound = MCPServer::maximumOpenQuestions;
    std::vector<Step> script{elicitationCapability};
    for (int id = 1; id <= bound + 1; ++id) script.emplace_back(printCall(id));
    // Answers the innermost question, whose call can finish at once and free its place; an outer
    // one would have to wait for those inside it.
    script.emplace_back(answerLine("confirm-" + std::to_string(bound), "accept"));
    script.emplace_back(printCall(bound + 2));
    script.emplace_back(answerLine("confirm-" + std::to_string(bound + 1), "accept"));
    const auto lines = converse(script);
    // These are the first questions up to the bound, one refusal, one acceptance, one new question
    // and its acceptance, then bound - 1 refusals at the end of input.
    ASSERT_EQ(lines.size(), size_t{2 * bound + 3});
    EXPECT_EQ(lines[bound], reply(bound + 1, "declined"));
    EXPECT_EQ(lines[bound + 1], reply(bound, "accepted"));
    // The refused call used up no number, so the new question follows directly on the last one
    // asked.
    EXPECT_NE(lines[bound + 2].find(R"("id":"confirm-)" + std::to_string(bound + 1) + "\""), std::string::npos);
    EXPECT_EQ(lines[bound + 3], reply(bound + 2, "accepted"));
}

// A question ends however its wait ends, so it never counts against the
// bound afterwards.
TEST_F(Asking, AQuestionWhoseNoticeCannotBeWrittenIsStillForgotten) {
    // Holds only what arrives during the wait, as the requests are handed to take() directly. The
    // silence passes the deadline and so triggers the notice.
    steps.assign({Silence{121}});
    plumeo::Conversation conversation(
        server(), [this](std::optional<double> within) { return next(within); },
        [this](const std::string& line) {
            // Fails just the notice; the error reply that must follow still gets through.
            if (line.find("notifications/cancelled") != std::string::npos) throw std::bad_alloc();
            sent.push_back(line);
        });
    conversation.take(elicitationCapability);
    conversation.take(printCall(1));
    EXPECT_TRUE(conversation.openQuestions.empty());
    EXPECT_TRUE(conversation.callsInProgress.empty());
    // The reply to initialize counts here, since converse() is not there to drop it.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], elicitation1);
    EXPECT_NE(sent[2].find(R"("isError":true)"), std::string::npos);
}

TEST_F(Asking, AWindowWhoseWaitFailsIsStillClosed) {
    steps.assign({Silence{0.2}});
    bool failed = false;
    plumeo::Conversation conversation(
        server(),
        [&](std::optional<double> within) {
            // Throws once, when the silence is used up and the window is already open. The
            // exchange returns the old flag, so later calls go on to next() and get the end of
            // input.
            if (steps.empty() && !std::exchange(failed, true)) throw std::bad_alloc();
            return next(within);
        },
        [this](const std::string& line) { sent.push_back(line); });
    conversation.take(printCall(1));
    // This is the conversation's own list, which must be empty, while the fixture's list of the
    // same name still holds the fake for the checks below.
    EXPECT_TRUE(conversation.windows.empty());
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(windows[0]->closed);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(R"("isError":true)"), std::string::npos);
}
