#include "Support/Panel.hpp"
#include "Support/SessionBus.hpp"
#include "Support/TestSupport.hpp"
#include "Support/TrayHost.hpp"
#include "Support/VirtualDisplay.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::ScreenArea;
using testing_support::Screenshot;

// The pixels of a picture that differ clearly (anti-aliasing aside) from
// an earlier picture of the screen, whose part at the offset shows the same
// place, and the smallest rectangle of the picture that holds them.
struct Change {
    int pixels = 0;
    int lighter = 0;  // of them, those lighter than before
    ScreenArea bounds;
};

Change changeFrom(const Screenshot& before, int offsetX, int offsetY, const Screenshot& after) {
    Change change;
    int left = after.width, top = after.height, right = -1, bottom = -1;
    for (int y = 0; y < after.height && offsetY + y < before.height; ++y) {
        for (int x = 0; x < after.width && offsetX + x < before.width; ++x) {
            const auto was = before.at(offsetX + x, offsetY + y);
            const auto is = after.at(x, y);
            const int difference = std::abs(was.red - is.red) + std::abs(was.green - is.green) +
                                   std::abs(was.blue - is.blue);
            if (difference < 48) continue;
            ++change.pixels;
            if (is.red + is.green + is.blue > was.red + was.green + was.blue) ++change.lighter;
            left = std::min(left, x);
            top = std::min(top, y);
            right = std::max(right, x);
            bottom = std::max(bottom, y);
        }
    }
    if (change.pixels > 0) change.bounds = {left, top, right - left + 1, bottom - top + 1};
    return change;
}

// The processes other than this one whose environment holds the entry.
std::vector<pid_t> processesWith(const std::string& entry) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (pid == ::getpid()) continue;
        std::ifstream environment(process.path() / "environ", std::ios::binary);
        for (std::string variable; std::getline(environment, variable, '\0');) {
            if (variable == entry) found.push_back(pid);
        }
    }
    return found;
}

// What the panel, its settings daemon and the app would leave in a home:
// each file and folder under their settings, cache and data folders, with
// its size and time.
std::vector<std::string> desktopFilesIn(const std::filesystem::path& home) {
    std::vector<std::string> files;
    for (const auto* folder : {".config/xfce4", ".cache/xfce4", ".cache/sessions", ".local/share/xfce4",
                               ".config/autostart", ".local/share/co.pelmora.plumeo"}) {
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator entry(home / folder, error), end; !error && entry != end;
             entry.increment(error)) {
            const auto time = std::filesystem::last_write_time(entry->path(), error).time_since_epoch().count();
            const auto size = entry->is_regular_file(error) ? entry->file_size(error) : 0;
            files.push_back(entry->path().string() + " " + std::to_string(size) + " " + std::to_string(time));
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string realHome() {
    const char* home = std::getenv("HOME");
    return home == nullptr ? "" : home;
}

// The built tray app in a real desktop tray: Xfce's panel on a private X
// display and a private session bus, in a temporary home, the app started
// as a desktop starts it there, with a CUPS and a system bus that are not
// there. Everything is gone when a test ends: no process is left whose
// environment names the temporary home, and nothing was written into the
// real home.
class RealTrayTest : public testing::Test {
protected:
    struct Desktop {
        explicit Desktop(const std::string& panelTheme) : panel(display, bus, panelTheme) {}

        testing_support::VirtualDisplay display;
        testing_support::SessionBus bus;
        testing_support::Panel panel;
        // Reads the item and its menu as the panel does.
        testing_support::TrayHost reader{bus.address()};
        std::unique_ptr<testing_support::ChildProcess> app;
        // Prints the calls on the bus that a test looks for.
        std::unique_ptr<testing_support::ChildProcess> monitor;

        ~Desktop() {
            for (auto* process : {app.get(), monitor.get()}) {
                if (process != nullptr) process->signal(SIGTERM);
            }
        }
    };

    const std::string home = realHome();
    const std::vector<std::string> homeBefore = desktopFilesIn(home);
    std::unique_ptr<Desktop> desktop;
    std::string privateHome;
    std::string service;
    std::string panelTheme;  // GTK's default

    void SetUp() override {
        if (!testing_support::Panel::installed()) {
            GTEST_SKIP() << "Xfce's panel is not installed (scripts/install-dependencies installs it)";
        }
        desktop = std::make_unique<Desktop>(panelTheme);
        privateHome = "HOME=" + desktop->bus.home().string();
    }

    void TearDown() override {
        desktop.reset();
        if (!privateHome.empty()) {
            EXPECT_EQ(processesWith(privateHome), std::vector<pid_t>{}) << "left running";
        }
        EXPECT_EQ(desktopFilesIn(home), homeBefore) << "written into the real home " << home;
    }

    const testing_support::VirtualDisplay& display() const { return desktop->display; }

    ScreenArea panelArea() const { return testing_support::areaOf(display(), desktop->panel.window()); }

    // The environment the app is started with, as a desktop starts it here.
    std::map<std::string, std::optional<std::string>> appEnvironment() const {
        const auto& bus = desktop->bus;
        auto environment = display().environment();
        environment["WAYLAND_DISPLAY"] = std::nullopt;
        environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (bus.home() / "no-system-bus").string();
        environment["CUPS_SERVER"] = (bus.home() / "no-cups").string();
        environment["CODEX_HOME"] = std::nullopt;
        return environment;
    }

    void startApp(const std::map<std::string, std::optional<std::string>>& environment) {
        desktop->app = std::make_unique<testing_support::ChildProcess>(
            PELMORA_PLUMEO_APP, std::vector<std::string>{},
            testing_support::ProcessOptions{.environment = environment});
    }

    // Starts the app and waits until the panel's watcher lists its item.
    void startApp() {
        startApp(appEnvironment());
        std::vector<std::string> items;
        ASSERT_TRUE(testing_support::pollUntil([&] {
            items = desktop->panel.registeredItems();
            return !items.empty();
        })) << "the panel's watcher never listed the app's item";
        ASSERT_EQ(items.size(), 1u);
        // The watcher lists an item as its bus name followed by its path.
        service = items.front().substr(0, items.front().find('/'));
    }

    // Starts the app as `start` does and waits until its icon shows in the
    // panel: the panel's pixels change. Where it shows, on the screen.
    Change seeTheIconOf(const std::function<void()>& start) {
        const auto& panel = desktop->panel;
        const auto before = display().screenshot(panel.window());
        start();
        if (HasFatalFailure()) return {};
        Change icon;
        EXPECT_TRUE(testing_support::pollUntil([&] {
            icon = changeFrom(before, 0, 0, display().screenshot(panel.window()));
            return icon.pixels > 0;
        })) << "nothing new was drawn in the panel";
        const auto area = panelArea();
        icon.bounds.x += area.x;
        icon.bounds.y += area.y;
        return icon;
    }

    Change startAppAndSeeItsIcon() {
        return seeTheIconOf([this] { startApp(); });
    }

    // Without a session bus the app cannot have a StatusNotifierItem: it
    // shows a status icon, which the panel embeds as an XEmbed tray does.
    Change startAppInTheXEmbedTray() {
        auto environment = appEnvironment();
        environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (desktop->bus.home() / "no-session-bus").string();
        return seeTheIconOf([&] { startApp(environment); });
    }

    int quit() {
        desktop->app->signal(SIGTERM);
        return desktop->app->wait();
    }
};

TEST_F(RealTrayTest, TheItemShowsItsIconInThePanel) {
    const auto icon = startAppAndSeeItsIcon();
    const auto properties = desktop->reader.properties(service);
    EXPECT_EQ(properties.title, "Pelmora Plumeo");
    EXPECT_EQ(properties.iconName, "pelmora-plumeo-symbolic");
    // A drawn icon: a few dozen pixels at least, no bigger than the panel
    // is high.
    const auto panel = panelArea();
    EXPECT_GE(icon.pixels, 20);
    EXPECT_LE(icon.bounds.width, panel.height);
    EXPECT_LE(icon.bounds.height, panel.height);

    // Once the app has quit, its item leaves the tray.
    EXPECT_EQ(quit(), 0);
    EXPECT_TRUE(testing_support::pollUntil([&] { return desktop->panel.registeredItems().empty(); }));
}

TEST_F(RealTrayTest, AClickOnTheIconOpensItsMenu) {
    const auto icon = startAppAndSeeItsIcon();
    ASSERT_GT(icon.pixels, 0);

    // dbus-monitor prints every call to a menu on the bus. It listens once
    // it has told of losing its own name, as every monitor does.
    desktop->monitor = std::make_unique<testing_support::ChildProcess>(
        "/usr/bin/dbus-monitor",
        std::vector<std::string>{"--address", desktop->bus.address(),
                                 "type='method_call',interface='com.canonical.dbusmenu'"});
    auto& monitor = *desktop->monitor;
    std::optional<std::string> line;
    while ((line = monitor.readLine(1min)) && line->find("member=NameLost") == std::string::npos) {
    }
    ASSERT_TRUE(line) << "dbus-monitor did not start";

    // Codex's settings, changed by hand since the menu was last built: the
    // opening reads them, and its lines differ from those the tray holds.
    const auto codexSettings = desktop->bus.home() / ".codex/config.toml";
    std::filesystem::create_directories(codexSettings.parent_path());
    testing_support::writeFile(codexSettings, "[mcp_servers.pelmora-plumeo]\ncommand = \"pelmora-plumeo\"\n");

    const auto windowsBefore = testing_support::shownWindows(display());
    const auto screenBefore = testing_support::screenOf(display());
    testing_support::clickAt(display(), icon.bounds.x + icon.bounds.width / 2, icon.bounds.y + icon.bounds.height / 2);

    // The menu is a new window below the panel, taller than the panel (it
    // has many lines); it covers the screen's black background there.
    const auto panel = panelArea();
    testing_support::VirtualDisplay::Window menu = 0;
    ScreenArea menuArea;
    ASSERT_TRUE(testing_support::pollUntil([&] {
        for (const auto window : testing_support::shownWindows(display())) {
            if (std::find(windowsBefore.begin(), windowsBefore.end(), window) != windowsBefore.end()) continue;
            const auto area = testing_support::areaOf(display(), window);
            if (area.y >= panel.bottom() - 1 && area.height > panel.height) {
                menu = window;
                menuArea = area;
            }
        }
        return menu != 0;
    })) << "no menu opened";
    const auto drawn = changeFrom(screenBefore, menuArea.x, menuArea.y, display().screenshot(menu));
    EXPECT_GT(drawn.pixels, menuArea.width * menuArea.height / 2) << "the menu's window is not drawn";

    // Opening it, the tray told the app (so the app rebuilt the menu) and,
    // told that the lines changed, read the layout again.
    const std::string tray = "sender=" + desktop->panel.trayConnection() + " ";
    bool toldToShow = false;
    bool readAfterwards = false;
    while (!readAfterwards && (line = monitor.readLine(1min))) {
        if (line->find(tray) == std::string::npos) continue;
        if (line->find("member=AboutToShow") != std::string::npos) toldToShow = true;
        if (toldToShow && line->find("member=GetLayout") != std::string::npos) readAfterwards = true;
    }
    EXPECT_TRUE(toldToShow) << "the tray never sent AboutToShow";
    EXPECT_TRUE(readAfterwards) << "the tray did not read the menu again";
    const auto lines = testing_support::outline(desktop->reader.menu(service));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("Pelmora Plumeo ")) << lines.front();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Pause AI Printing"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[x] Connect to Codex"), lines.end());

    EXPECT_EQ(quit(), 0);
}

// Drawn in our own theme's text colour, the icon would be dark on a dark
// panel, and all but invisible; it takes the colour the tray gives. The
// printer's body takes it, and its thin dark outline stays.
class DarkTrayTest : public RealTrayTest {
protected:
    DarkTrayTest() { panelTheme = "Adwaita:dark"; }
};

TEST_F(DarkTrayTest, TheStatusIconIsDrawnInTheTraysTextColour) {
    const auto icon = startAppInTheXEmbedTray();
    const auto panel = panelArea();
    EXPECT_GE(icon.pixels, 20);
    EXPECT_LE(icon.bounds.height, panel.height);
    EXPECT_GE(icon.lighter, icon.pixels / 2) << "a dark icon on the dark panel";
    EXPECT_EQ(quit(), 0);
}

}  // namespace
