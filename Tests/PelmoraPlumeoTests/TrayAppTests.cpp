#include "PlumeoCore/LocalFiles.hpp"
#include "PlumeoCore/NoAsk.hpp"
#include "Support/SessionBus.hpp"
#include "Support/TestSupport.hpp"
#include "Support/TrayHost.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

using namespace std::chrono_literals;

// The built tray app, run as a person's desktop runs it: on a private
// session bus whose tray (a stand-in host) shows its item, with no display,
// no system bus and a CUPS that is not there, in a temporary home.
class TrayAppTest : public testing::Test {
protected:
    testing_support::SessionBus bus;
    testing_support::TrayHost host{bus.address()};
    std::unique_ptr<testing_support::ChildProcess> app;
    std::string service;

    void SetUp() override {
        host.startWatcher();
        testing_support::ProcessOptions options;
        options.environment = {
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (bus.home() / "no-system-bus").string()},
            {"CUPS_SERVER", (bus.home() / "no-cups").string()},
        };
        app = std::make_unique<testing_support::ChildProcess>(PELMORA_PLUMEO_APP, std::vector<std::string>{},
                                                              options);
        ASSERT_TRUE(testing_support::iterateUntil([&] { return !host.registrations().empty(); }))
            << "the app's item never registered with the tray";
        service = host.registrations().front();
    }

    std::vector<std::string> openMenu() {
        host.aboutToShow(service, 0);
        host.event(service, 0, "opened");
        std::vector<std::string> lines;
        testing_support::iterateUntil([&] {
            lines = testing_support::outline(host.menu(service));
            return std::find(lines.begin(), lines.end(), "[ ] Pause AI Printing") != lines.end();
        });
        return lines;
    }

    int quit() {
        app->signal(SIGTERM);
        return app->wait();
    }
};

TEST_F(TrayAppTest, ShowsItsItemAndItsMenu) {
    const auto properties = host.properties(service);
    EXPECT_EQ(properties.title, "Pelmora Plumeo");
    EXPECT_EQ(properties.iconName, "printer-symbolic");
    const auto lines = openMenu();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("Pelmora Plumeo ")) << lines.front();
    for (const char* line : {"macOS did not say which printers this Mac has (disabled)", "[ ] Connect to Codex",
                             "Don't Ask Again for 15 Minutes (disabled)", "Check for Updates… (disabled)",
                             "[x] Open at Login", "[ ] Quit"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
    EXPECT_EQ(quit(), 0);
}

TEST_F(TrayAppTest, PausingFromTheMenuWritesTheMarker) {
    openMenu();
    host.event(service, host.menu(service).find("Pause AI Printing").id, "clicked");
    EXPECT_TRUE(testing_support::iterateUntil([] { return std::filesystem::exists(plumeo::LocalFiles::paused()); }));
    EXPECT_EQ(quit(), 0);
}

// A print program writes the state when the person ticks the window's
// box: the badge shows without the menu being opened, and quitting ends
// the rule.
TEST_F(TrayAppTest, ANoAskStateWrittenElsewhereShowsTheBadgeAndEndsWithTheApp) {
    const plumeo::NoAsk files = plumeo::NoAsk::standard();
    ASSERT_TRUE(files.menuBarAppIsRunning());
    files.write("Office_Laser", platform::systemClock()());
    EXPECT_TRUE(testing_support::iterateUntil([&] { return host.properties(service).iconName != "printer-symbolic"; }));
    EXPECT_EQ(host.properties(service).title, "Pelmora Plumeo, not asking before printing");
    EXPECT_EQ(quit(), 0);
    EXPECT_FALSE(std::filesystem::exists(files.state));
}

}  // namespace
