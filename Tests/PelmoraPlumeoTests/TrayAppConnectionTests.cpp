#include "Platform/FileSystem.hpp"
#include "Support/NotificationServer.hpp"
#include "Support/TestSupport.hpp"
#include "TrayAppTest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

using namespace tray_app_testing;
using testing_support::PostedNotification;

const std::vector<std::string> markupServer{"actions", "body", "body-markup"};
const std::vector<std::string> plainServer{"actions", "body"};

// The built tray app in a temporary home on a private session bus, with a
// stand-in tray that opens and clicks its menu and a stand-in notification
// server that records what the app posts.
class TrayAppConnectionTest : public TrayAppTest {
protected:
    std::unique_ptr<testing_support::NotificationServer> server;
    std::string service;

    // The print program the app finds beside its own executable.
    static std::filesystem::path printProgram() {
        return std::filesystem::canonical(PELMORA_PLUMEO_APP).parent_path() / "pelmora-plumeo";
    }

    // Starts the app, with Codex's folder at CODEX_HOME when one is given,
    // once a notification server with the capabilities runs.
    void start(const std::vector<std::string>& capabilities,
               const std::optional<std::filesystem::path>& codexHome = std::nullopt) {
        server = std::make_unique<testing_support::NotificationServer>(bus.address(), capabilities);
        environment["CODEX_HOME"] = codexHome ? std::optional<std::string>(codexHome->string()) : std::nullopt;
        service = launch();
    }

    Lines openMenuShowing(const std::string& line) {
        return openMenu(service, [&](const Lines& lines) { return contains(lines, line); });
    }

    void connectCodex() {
        openMenuShowing("Connect to Codex");
        click(service, "Connect to Codex");
        // Choosing a line closes the menu, and the host says so.
        host.event(service, 0, "closed");
    }

    // The first notification the app posts.
    std::optional<PostedNotification> firstNotice() {
        if (!testing_support::iterateUntil([&] { return !server->notifications().empty(); })) return std::nullopt;
        return server->notifications().front();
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
    EXPECT_TRUE(contains(openMenuShowing("[x] Connect to Codex"), "[x] Connect to Codex"));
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
