#include "PlumeoMenu/MenuBarApp.hpp"

#include "PlumeoCore/NoAsk.hpp"
#include "PlumeoCore/PrintDesk.hpp"
#include "PlumeoCore/PrintLog.hpp"
#include "Support/FakePlumeoSystem.hpp"
#include "Support/SessionBus.hpp"
#include "Support/TrayHost.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace plumeo {
namespace {

using namespace std::chrono_literals;

// logind as the app sees it on the system bus: the name, and the signal it
// sends before the machine sleeps (true) and after it wakes (false).
class Logind {
public:
    explicit Logind(const std::string& busAddress) {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            busAddress.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection_ == nullptr) {
            const std::string message = error->message;
            g_error_free(error);
            throw std::runtime_error("no connection to the system bus: " + message);
        }
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, nullptr);
        if (reply == nullptr) throw std::runtime_error("could not take logind's name");
        g_variant_unref(reply);
    }
    ~Logind() { g_object_unref(connection_); }
    Logind(const Logind&) = delete;
    Logind& operator=(const Logind&) = delete;

    void prepareForSleep(gboolean sleeping) {
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "PrepareForSleep",
                                      g_variant_new("(b)", sleeping), nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

private:
    GDBusConnection* connection_ = nullptr;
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
