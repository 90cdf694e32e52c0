#include "PlumeoMenu/Menu/NoticeCenter.hpp"

#include "Platform/SystemLog.hpp"
#include "Support/NotificationServer.hpp"
#include "Support/SessionBus.hpp"
#include "Support/TrayHost.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace plumeo {
namespace {

const Notice notice{"Could not connect to Codex", "/home/a&b/<x>.toml could not be written: Permission denied."};

class NoticeCenterTest : public testing::Test {
protected:
    testing_support::SessionBus bus;
    std::vector<std::string> logged;
    platform::SystemLogSink sink{[this](const std::string& line) { logged.push_back(line); }};
    NoticeCenter center{"Pelmora Plumeo", true, g_main_context_default()};
};

TEST_F(NoticeCenterTest, WithoutANotificationServerTheNoticeGoesToTheSystemLog) {
    center.show(notice);
    ASSERT_TRUE(testing_support::iterateUntil([&] { return !logged.empty(); }));
    EXPECT_EQ(logged, std::vector<std::string>{"Notifications are off for this app. " + notice.title + ": " + notice.body});
}

TEST_F(NoticeCenterTest, OutsideAnAppBundleEveryNoticeIsALogLine) {
    const NoticeCenter bare("Pelmora Plumeo", false, g_main_context_default());
    bare.show(notice);
    ASSERT_TRUE(testing_support::iterateUntil([&] { return !logged.empty(); }));
    EXPECT_EQ(logged, std::vector<std::string>{notice.title + ": " + notice.body});
}

// A server that holds the notification name but never answers (a hung
// desktop shell) must not stop the app: the loop runs on while the notice
// waits, and once the time limit is over the notice goes to the log.
TEST_F(NoticeCenterTest, AServerThatNeverAnswersHoldsUpNothing) {
    const testing_support::NotificationServer silent(bus.address(), {"body"},
                                                     testing_support::NotificationServer::Answering::never);
    const NoticeCenter impatient("Pelmora Plumeo", true, g_main_context_default(), std::chrono::milliseconds(100));
    impatient.show(notice);
    // Ready at once: it runs on the loop's next turn, unless the notice
    // still holds the loop.
    std::optional<std::vector<std::string>> loggedWhenTheLoopTurned;
    auto turned = [&] { loggedWhenTheLoopTurned = logged; };
    const guint turn = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<decltype(turned)*>(data))();
            return G_SOURCE_REMOVE;
        },
        &turned, nullptr);
    const bool loggedInTime = testing_support::iterateUntil([&] { return !logged.empty(); });
    if (!loggedWhenTheLoopTurned) g_source_remove(turn);
    ASSERT_TRUE(loggedInTime);
    EXPECT_EQ(loggedWhenTheLoopTurned, std::vector<std::string>{});
    EXPECT_EQ(logged, std::vector<std::string>{"Notifications are off for this app. " + notice.title + ": " + notice.body});
    EXPECT_GE(silent.unanswered(), 1U);
}

// Servers that read bodies as markup would drop "<x>" and stumble on "&":
// the body must reach them escaped, and the others as it is. A summary is
// never markup.
struct Server {
    std::string name;
    std::vector<std::string> capabilities;
    std::string bodyShown;
};

class NoticeCenterWithServer : public NoticeCenterTest, public testing::WithParamInterface<Server> {
protected:
    testing_support::NotificationServer server{bus.address(), GetParam().capabilities};
};

TEST_P(NoticeCenterWithServer, TheServerShowsTheNoticeAsWritten) {
    const Notice marked{"Could not connect to <Codex> & co", "a&b/<x>.toml"};
    center.show(marked);
    ASSERT_TRUE(testing_support::iterateUntil([&] { return !server.notifications().empty(); }));
    const testing_support::PostedNotification shown{"Pelmora Plumeo", marked.title, GetParam().bodyShown};
    EXPECT_EQ(server.notifications(), std::vector<testing_support::PostedNotification>{shown});
    EXPECT_EQ(logged, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Servers, NoticeCenterWithServer,
    testing::Values(Server{"BodyMarkup", {"actions", "body", "body-markup"}, "a&amp;b/&lt;x&gt;.toml"},
                    Server{"PlainBody", {"actions", "body"}, "a&b/<x>.toml"}),
    [](const testing::TestParamInfo<Server>& info) { return info.param.name; });

}  // namespace
}  // namespace plumeo
