/*
 * Drives MenuBarApp through its choices and looks at the effects: marker and state files on disk,
 * the badge on the icon, and calls to its hooks. The fixture supplies those hooks, so a test moves
 * the clock by assigning now, and background work waits in a list until the test runs it. The data
 * comes from sources(), whose one connection counts its changes and answers with a failure notice.
 */
#include "PlumeoMenu/Menu/MenuBarApp.hpp"

#include "PlumeoCore/Conversation/LocalFiles.hpp"
#include "PlumeoCore/PrintTools/PrintDesk.hpp"
#include "PlumeoCore/PrintTools/PrintLog.hpp"
#include "PlumeoMenuTests/AIAppHome.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <vector>

namespace plumeo {
namespace {

using testing_support::at;

const platform::Date ten = at("2025-06-18T10:00:00Z");

// A connection that counts its changes and answers with a notice.
class CountingConnection final : public Connection {
public:
    explicit CountingConnection(std::optional<Notice> answer) : answer_(std::move(answer)) {}
    bool isConnected() const override { return false; }
    std::optional<Notice> set(bool) const override {
        ++changes;
        return answer_;
    }
    // Mutable because set is const in the interface and still has to count.
    mutable std::atomic<int> changes{0};

private:
    std::optional<Notice> answer_;
};

// The app without its tray item: what it does with the person's choices,
// with the clock, background work and the outside world in the test's hands.
class MenuBarAppTest : public testing::Test {
protected:
    testing_support::AIAppHome home;
    platform::Date now = ten;
    // Work handed over by the app is only kept here. Running it does not take it out, so the size
    // is the number of jobs started since the test began.
    std::vector<std::function<void()>> background;
    std::vector<std::string> opened;
    std::vector<Notice> notices;
    int quits = 0;
    std::shared_ptr<CountingConnection> codex = std::make_shared<CountingConnection>(
        Notice{"Could not connect to Codex", "It broke."});

    // Without the switch the app stands for a second copy, one that does not hold the no-ask rule.
    MenuSources sources(bool withSwitch = true) {
        return MenuSources{
            .appName = "Pelmora Plumeo",
            .version = "1.2.0",
            .devBuild = std::nullopt,
            .printSystem = nullptr,
            .prints = std::make_shared<PrintLog>(PrintLog::standard()),
            .pause = std::make_shared<PauseSwitch>(PauseSwitch::standard()),
            .noAsk = withSwitch ? std::shared_ptr<NoAskSwitch>(NoAskSwitch::make(NoAsk::standard(), [] {})) : nullptr,
            .openAtLogin = nullptr,
            .connections = {{AIApp::codex, codex}},
            .updater = nullptr,
        };
    }

    // The hooks capture this, so the fixture must outlive the app. It does, as each app is a local
    // of a test body.
    MenuBarApp::Hooks hooks() {
        return {
            .open = [this](const std::string& address) { opened.push_back(address); },
            .quit = [this] { ++quits; },
            .now = [this] { return now; },
            .notify = [this](const Notice& notice) { notices.push_back(notice); },
            .inBackground = [this](std::function<void()> work) { background.push_back(std::move(work)); },
        };
    }
};

TEST_F(MenuBarAppTest, PausingCreatesAndRemovesTheMarker) {
    MenuBarApp app(sources(), hooks());
    app.choose({MenuAction::SetPaused{true}});
    EXPECT_TRUE(std::filesystem::exists(LocalFiles::paused()));
    app.choose({MenuAction::SetPaused{false}});
    EXPECT_FALSE(std::filesystem::exists(LocalFiles::paused()));
}

TEST_F(MenuBarAppTest, TheNoAskRuleShowsTheBadgeUntilItsPeriodEnds) {
    MenuBarApp app(sources(), hooks());
    app.choose({MenuAction::SetNoAsk{"Office_Laser"}});
    EXPECT_EQ(NoAsk::standard().written(now), (NoAsk::State{"Office_Laser", ten}));
    EXPECT_EQ(app.iconShowsNoAsk(), true);

    // The period is 900 seconds. One second before its end the badge must still show; at exactly
    // 900 the rule is over and its state file is gone.
    now = ten + std::chrono::seconds(899);
    app.timeMoved();
    EXPECT_EQ(app.iconShowsNoAsk(), true);

    now = ten + std::chrono::seconds(900);
    app.periodEnded();
    EXPECT_FALSE(std::filesystem::exists(NoAsk::standard().state));
    EXPECT_EQ(app.iconShowsNoAsk(), false);
}

TEST_F(MenuBarAppTest, AClockSetPastThePeriodEndsItAtTheNextRefresh) {
    MenuBarApp app(sources(), hooks());
    app.choose({MenuAction::SetNoAsk{"Office_Laser"}});
    now = ten + std::chrono::hours(2);
    // Only timeMoved is called, not periodEnded, so a plain refresh has to notice that 2 hours are
    // past the 15 minutes.
    app.timeMoved();
    EXPECT_FALSE(std::filesystem::exists(NoAsk::standard().state));
    EXPECT_EQ(app.iconShowsNoAsk(), false);
}

TEST_F(MenuBarAppTest, QuittingTurnsTheRuleOffFirst) {
    MenuBarApp app(sources(), hooks());
    app.choose({MenuAction::SetNoAsk{"Office_Laser"}});
    app.choose({MenuAction::Quit{}});
    // The rule is kept in a file, which would outlast the process if quitting left it there.
    EXPECT_FALSE(std::filesystem::exists(NoAsk::standard().state));
    EXPECT_EQ(quits, 1);
}

TEST_F(MenuBarAppTest, ASecondCopyLeavesTheFirstCopysRuleAlone) {
    auto first = sources();
    first.noAsk->turnOn("Office_Laser", now);
    // This app has no switch, so choosing Other must write nothing and quitting must not delete
    // the first copy's file.
    MenuBarApp second(sources(false), hooks());
    second.choose({MenuAction::SetNoAsk{"Other"}});
    second.choose({MenuAction::Quit{}});
    EXPECT_EQ(NoAsk::standard().written(now), (NoAsk::State{"Office_Laser", ten}));
    EXPECT_EQ(second.iconShowsNoAsk(), false);
}

TEST_F(MenuBarAppTest, OneConnectionChangePerAppRunsAtATime) {
    MenuBarApp app(sources(), hooks());
    app.choose({MenuAction::SetConnected{AIApp::codex, true}});
    app.choose({MenuAction::SetConnected{AIApp::codex, true}});
    ASSERT_EQ(background.size(), 1u) << "the second choice is dropped while the first runs";
    // Runs the change on the test's own thread, so its count and its notice are in place when the
    // call returns. Until then the app treats Codex as busy.
    background[0]();
    EXPECT_EQ(codex->changes, 1);
    EXPECT_EQ(notices, (std::vector<Notice>{{"Could not connect to Codex", "It broke."}}));

    app.choose({MenuAction::SetConnected{AIApp::codex, false}});
    EXPECT_EQ(background.size(), 2u) << "once it ended, the app can be changed again";
    // Claude Code is not among the connections in sources(), so no job is added and the size stays
    // 2.
    app.choose({MenuAction::SetConnected{AIApp::claudeCode, true}});
    EXPECT_EQ(background.size(), 2u) << "an app without a connection";
}

TEST_F(MenuBarAppTest, LinksOpenTheirAddress) {
    MenuBarApp app(sources(), hooks());
    app.choose({MenuAction::Open{"https://pelmora.co/tools"}});
    EXPECT_EQ(opened, std::vector<std::string>{"https://pelmora.co/tools"});
}

}  // namespace
}  // namespace plumeo
