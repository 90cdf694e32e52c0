#include "PlumeoMenu/Menu/MenuBarApp.hpp"

#include "PlumeoCore/PrintTools/NoAsk.hpp"
#include "PlumeoCore/PrintTools/PrintDesk.hpp"
#include "PlumeoCore/PrintTools/PrintLog.hpp"
#include "Support/FakePlumeoSystem.hpp"
#include "Support/SessionBus.hpp"
#include "Support/TrayHost.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace plumeo {
namespace {

using namespace std::chrono_literals;

// logind as the app sees it on the system bus: the name, and the signal it
// sends before the machine sleeps (true) and after it wakes (false).
class Logind {
public:
    explicit Logind(const std::string& busAddress) : connection_(busAddress) {
        g_variant_unref(connection_.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u), "(u)"));
    }

    void prepareForSleep(gboolean sleeping) {
        g_dbus_connection_emit_signal(connection_.get(), nullptr, "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "PrepareForSleep",
                                      g_variant_new("(b)", sleeping), nullptr);
        g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
    }

private:
    testing_support::BusConnection connection_;
};

// The app in a tray on a private session bus, with a stand-in logind on a
// private system bus and the clock in the test's hands: while the machine
// slept, the no-ask period ended; the wake-up shows it at once.
TEST(WakeFromSleep, AWakeUpEndsAPeriodThatRanOutDuringSleep) {
    testing_support::SessionBus bus;
    testing_support::TrayHost host{bus.address()};
    host.startWatcher();
    testing_support::PrivateBus systemBus{bus.home() / "system-bus", "system"};
    testing_support::ScopedEnvironment systemAddress("DBUS_SYSTEM_BUS_ADDRESS", systemBus.address());
    Logind logind{systemBus.address()};

    platform::Date now = platform::systemClock()();
    MenuSources sources{
        .appName = "Pelmora Plumeo",
        .version = "1.2.0",
        .devBuild = std::nullopt,
        .printSystem = std::make_shared<testing_support::FakePlumeoSystem>(),
        .prints = std::make_shared<PrintLog>(PrintLog::standard()),
        .pause = std::make_shared<PauseSwitch>(PauseSwitch::standard()),
        .noAsk = NoAskSwitch::make(NoAsk::standard(), [] {}),
        .openAtLogin = nullptr,
        .connections = {},
        .updater = nullptr,
    };
    MenuBarApp app(std::move(sources), MenuBarApp::Hooks{
                                           .open = [](const std::string&) {},
                                           .quit = [] {},
                                           .now = [&now] { return now; },
                                           .notify = [](const Notice&) {},
                                           .inBackground = [](std::function<void()>) {},
                                       });
    app.showIcon(std::filesystem::path(PLUMEO_ICON_FOLDER));
    app.choose({MenuAction::SetNoAsk{"Office_Laser"}});
    ASSERT_EQ(app.iconShowsNoAsk(), true);
    // The app sees its own write in the shared folder: done before the clock moves.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ASSERT_EQ(app.iconShowsNoAsk(), true);

    // The machine's clock went on while it slept; the timer, set for the
    // real end of the period, has not fired yet.
    now += 2h;
    logind.prepareForSleep(false);
    EXPECT_TRUE(testing_support::iterateUntil([&] { return app.iconShowsNoAsk() == false; }));
    EXPECT_FALSE(std::filesystem::exists(NoAsk::standard().state));
}

}  // namespace
}  // namespace plumeo
