#include "Platform/FileSystem.hpp"
#include "Support/NotificationServer.hpp"
#include "Support/SessionBus.hpp"
#include "Support/TestSupport.hpp"
#include "Support/TrayHost.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using testing_support::PostedNotification;

const std::vector<std::string> markupServer{"actions", "body", "body-markup"};
const std::vector<std::string> plainServer{"actions", "body"};

// The built tray app in a temporary home on a private session bus, with a
// stand-in tray that opens and clicks its menu and a stand-in notification
// server that records what the app posts.
class TrayAppConnectionTest : public testing::Test {
protected:
    testing_support::SessionBus bus;
    testing_support::TrayHost host{bus.address()};
    std::unique_ptr<testing_support::NotificationServer> server;
    std::unique_ptr<testing_support::ChildProcess> app;
    std::string service;

    // The print program the app finds beside its own executable.
    static std::filesystem::path printProgram() {
        return std::filesystem::canonical(PELMORA_PLUMEO_APP).parent_path() / "pelmora-plumeo";
    }

    // Starts the app, with Codex's folder at CODEX_HOME when one is given,
    // once the tray and a notification server with the capabilities run.
    void start(const std::vector<std::string>& capabilities,
               const std::optional<std::filesystem::path>& codexHome = std::nullopt) {
        server = std::make_unique<testing_support::NotificationServer>(bus.address(), capabilities);
        host.startWatcher();
        testing_support::ProcessOptions options;
        options.environment = {
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (bus.home() / "no-system-bus").string()},
            {"CUPS_SERVER", (bus.home() / "no-cups").string()},
            {"CODEX_HOME", codexHome ? std::optional<std::string>(codexHome->string()) : std::nullopt},
        };
        app = std::make_unique<testing_support::ChildProcess>(PELMORA_PLUMEO_APP, std::vector<std::string>{},
                                                              options);
        ASSERT_TRUE(testing_support::iterateUntil([&] { return !host.registrations().empty(); }))
            << "the app's item never registered with the tray";
        service = host.registrations().front();
    }

    // Opens the menu and waits until it shows the line; its lines then.
    std::vector<std::string> openMenuShowing(const std::string& line) {
        host.aboutToShow(service, 0);
        host.event(service, 0, "opened");
        std::vector<std::string> lines;
        testing_support::iterateUntil([&] {
            lines = testing_support::outline(host.menu(service));
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
        return lines;
    }

    void connectCodex() {
        const auto lines = openMenuShowing("[ ] Connect to Codex");
        ASSERT_NE(std::find(lines.begin(), lines.end(), "[ ] Connect to Codex"), lines.end())
            << testing::PrintToString(lines);
        host.event(service, host.menu(service).find("Connect to Codex").id, "clicked");
        // Choosing a line closes the menu, and the host says so.
        host.event(service, 0, "closed");
    }

    // The first notification the app posts.
    std::optional<PostedNotification> firstNotice() {
        if (!testing_support::iterateUntil([&] { return !server->notifications().empty(); })) return std::nullopt;
        return server->notifications().front();
    }

    int quit() {
        app->signal(SIGTERM);
        return app->wait();
    }
};

TEST_F(TrayAppConnectionTest, ConnectingCodexFromTheMenuWritesItsSettingsAndTellsThePerson) {
    ASSERT_NO_FATAL_FAILURE(start(markupServer));
    connectCodex();

    EXPECT_EQ(firstNotice(), (PostedNotification{"Pelmora Plumeo", "Connected to Codex",
                                                 "Start a new conversation in Codex, then ask it to print a PDF."}));
    EXPECT_EQ(platform::readWholeFile(bus.home() / ".codex/config.toml"),
              "[mcp_servers.pelmora-plumeo]\n"
              "command = \"" + printProgram().string() + "\"\n"
              "args = [\"mcp\"]\n"
              "tool_timeout_sec = 300\n");
    const auto lines = openMenuShowing("[x] Connect to Codex");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[x] Connect to Codex"), lines.end())
        << testing::PrintToString(lines);
    EXPECT_EQ(quit(), 0);
    EXPECT_EQ(server->notifications().size(), 1U);
}

// A settings file Codex could not have written is left alone, and the
// failure notice names it: escaped for a server that reads markup, since
// a path may hold "&" and "<".
struct FailureCase {
    std::string name;
    std::vector<std::string> capabilities;
    std::string folderShown;
};

class TrayAppConnectionFailure : public TrayAppConnectionTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(TrayAppConnectionFailure, ARefusedSettingsFileIsNamedInTheNotice) {
    const std::filesystem::path codexHome = bus.home() / "a&b <x>";
    const std::filesystem::path settings = codexHome / "config.toml";
    std::filesystem::create_directories(codexHome);
    const std::string notText = "model = \"\xff\"\n";
    testing_support::writeFile(settings, notText);

    ASSERT_NO_FATAL_FAILURE(start(GetParam().capabilities, codexHome));
    connectCodex();

    EXPECT_EQ(firstNotice(),
              (PostedNotification{"Pelmora Plumeo", "Could not connect to Codex",
                                  (bus.home() / GetParam().folderShown / "config.toml").string() +
                                      " could not be read: it is not UTF-8 text. It was not changed."}));
    EXPECT_EQ(platform::readWholeFile(settings), notText);
    EXPECT_EQ(quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, TrayAppConnectionFailure,
                         testing::Values(FailureCase{"BodyMarkup", markupServer, "a&amp;b &lt;x&gt;"},
                                         FailureCase{"PlainBody", plainServer, "a&b <x>"}),
                         [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
