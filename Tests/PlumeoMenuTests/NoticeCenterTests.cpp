#include "PlumeoMenu/NoticeCenter.hpp"

#include "Platform/SystemLog.hpp"
#include "Support/NotificationServer.hpp"
#include "Support/SessionBus.hpp"
#include "Support/TrayHost.hpp"

#include <gtest/gtest.h>
#include <libnotify/notify.h>

#include <string>
#include <vector>

namespace plumeo {
namespace {

const Notice notice{"Could not connect to Codex", "/home/a&b/<x>.toml could not be written: Permission denied."};

class NoticeCenterTest : public testing::Test {
protected:
    // libnotify keeps its connection to the server, and what the server
    // can do, for the life of the process: it lets go here, so that a
    // later test in the same process asks its own bus and server afresh.
    ~NoticeCenterTest() override { notify_uninit(); }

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
