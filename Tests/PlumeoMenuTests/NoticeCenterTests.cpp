#include "PlumeoMenu/NoticeCenter.hpp"

#include "Platform/SystemLog.hpp"
#include "Support/SessionBus.hpp"
#include "Support/TrayHost.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace plumeo
