#include "Support/Panel.hpp"

#include "Support/TrayHost.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <csignal>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace {

const std::string xdotool = "/usr/bin/xdotool";
const std::string panelProgram = "/usr/bin/xfce4-panel";
const char* const watcherName = "org.kde.StatusNotifierWatcher";
const char* const settingsName = "org.xfce.Xfconf";

// One panel along the top of the screen with the system tray as its only
// plugin. The version number tells the panel that these settings are its
// own already, so it asks nothing on its first start.
const char* const panelSettings = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";

// The settings daemon lives in the multiarch library folder.
std::filesystem::path settingsDaemon() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", error)) {
        const auto program = entry.path() / "xfce4/xfconf/xfconfd";
        if (std::filesystem::exists(program, error)) return program;
    }
    return {};
}

ProcessResult runXdotool(const VirtualDisplay& display, std::vector<std::string> arguments) {
    // The time limit turns a display that stopped answering into a failure,
    // not a hang.
    arguments.insert(arguments.begin(), {"20", xdotool});
    return runProcess("/usr/bin/timeout", arguments, "", {.environment = display.environment()});
}

VirtualDisplay::Window rootWindow(const VirtualDisplay& display) {
    GdkDisplay* opened = gdk_display_open(display.name().c_str());
    if (opened == nullptr) throw std::runtime_error("cannot open the display " + display.name());
    const auto root = gdk_x11_window_get_xid(gdk_screen_get_root_window(gdk_display_get_default_screen(opened)));
    gdk_display_close(opened);
    return root;
}

}  // namespace

bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return iterateUntil(done, timeout);
}

ScreenArea areaOf(const VirtualDisplay& display, VirtualDisplay::Window window) {
    const auto shown = runXdotool(display, {"getwindowgeometry", "--shell", std::to_string(window)});
    if (shown.status != 0) throw std::runtime_error("xdotool cannot tell where the window is: " + shown.errors);
    ScreenArea area;
    std::istringstream lines(shown.output);
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const auto name = line.substr(0, equals);
        const int value = std::stoi(line.substr(equals + 1));
        if (name == "X") area.x = value;
        if (name == "Y") area.y = value;
        if (name == "WIDTH") area.width = value;
        if (name == "HEIGHT") area.height = value;
    }
    return area;
}

std::vector<VirtualDisplay::Window> shownWindows(const VirtualDisplay& display) {
    // "." matches every window with a name or a class: GTK gives each of its
    // windows a class, also the menus and tooltips that have no title.
    const auto shown = runXdotool(display, {"search", "--onlyvisible", "."});
    std::vector<VirtualDisplay::Window> windows;
    std::istringstream ids(shown.output);
    for (VirtualDisplay::Window window = 0; ids >> window;) windows.push_back(window);
    return windows;
}

Screenshot screenOf(const VirtualDisplay& display) { return display.screenshot(rootWindow(display)); }

void clickAt(const VirtualDisplay& display, int x, int y, int button) {
    const auto clicked = runXdotool(
        display, {"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
    if (clicked.status != 0) {
        throw std::runtime_error("xdotool could not click (status " + std::to_string(clicked.status) +
                                 "): " + clicked.errors);
    }
}

// The panel's own connection to the bus, for questions that the bus or the
// tray answer at once (so waiting for them holds up nobody).
struct Panel::Connection : BusConnection {
    using BusConnection::BusConnection;

    GVariant* askBus(const char* method, const std::string& name, const char* replyType) const {
        return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                    g_variant_new("(s)", name.c_str()), replyType);
    }

    bool hasOwner(const std::string& name) const {
        GVariant* reply = askBus("NameHasOwner", name, "(b)");
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }

    std::string owner(const std::string& name) const {
        GVariant* reply = askBus("GetNameOwner", name, "(s)");
        const gchar* owner = nullptr;
        g_variant_get(reply, "(&s)", &owner);
        std::string unique = owner;
        g_variant_unref(reply);
        return unique;
    }

    pid_t process(const std::string& name) const {
        GVariant* reply = askBus("GetConnectionUnixProcessID", name, "(u)");
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        return static_cast<pid_t>(pid);
    }
};

bool Panel::installed() { return std::filesystem::exists(panelProgram) && !settingsDaemon().empty(); }

Panel::Panel(const VirtualDisplay& display, const SessionBus& bus, const std::string& theme)
    : display_(display), connection_(std::make_unique<Connection>(bus.address())) {
    const auto settingsFolder = bus.home() / ".config/xfce4/xfconf/xfce-perchannel-xml";
    std::filesystem::create_directories(settingsFolder);
    writeFile(settingsFolder / "xfce4-panel.xml", panelSettings);

    try {
        // Both get the bus's private home from this process's environment.
        settings_ = std::make_unique<ChildProcess>(settingsDaemon(), std::vector<std::string>{},
                                                   ProcessOptions{.environment = display.environment()});
        if (!pollUntil([&] { return connection_->hasOwner(settingsName); })) {
            throw std::runtime_error("the panel's settings daemon did not start");
        }
        // Without a window manager the panel would wait for one; without a
        // session manager it says so once on standard error and goes on.
        auto environment = display.environment();
        environment["SESSION_MANAGER"] = std::nullopt;
        if (!theme.empty()) environment["GTK_THEME"] = theme;
        panel_ = std::make_unique<ChildProcess>(panelProgram, std::vector<std::string>{"--disable-wm-check"},
                                                ProcessOptions{.environment = environment});
        if (!pollUntil([&] { return connection_->hasOwner(watcherName); })) {
            throw std::runtime_error("the panel's tray did not start");
        }
        // The tray runs in a process of its own, a child of the panel's.
        trayConnection_ = connection_->owner(watcherName);
        trayProcess_ = connection_->process(trayConnection_);
        const auto window = display.waitForWindow("xfce4-panel", std::chrono::minutes(1));
        if (!window) throw std::runtime_error("the panel's window did not show");
        window_ = *window;
    } catch (...) {
        end();
        throw;
    }
}

Panel::~Panel() { end(); }

void Panel::end() {
    // The panel ends its tray's process as it goes; should that process
    // stay, it is ended by its id.
    if (panel_) {
        panel_->signal(SIGTERM);
        // The panel's own SIGTERM handler formats the signal's name, which
        // allocates: caught inside an allocation, it waits for ever on the
        // allocator's lock. A panel that does not end is killed.
        if (!processEnds(panel_->pid(), std::chrono::seconds(20))) panel_->signal(SIGKILL);
        panel_->wait();
    }
    if (trayProcess_ > 0 && !processEnds(trayProcess_, std::chrono::seconds(20))) {
        ::kill(trayProcess_, SIGTERM);
        processEnds(trayProcess_, std::chrono::seconds(20));
    }
    if (settings_) {
        settings_->signal(SIGTERM);
        settings_->wait();
    }
}

std::vector<std::string> Panel::registeredItems() const {
    GVariant* reply =
        connection_->call(watcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", watcherName, "RegisteredStatusNotifierItems"), "(v)");
    GVariant* items = nullptr;
    g_variant_get(reply, "(v)", &items);
    std::vector<std::string> names;
    gsize count = 0;
    const gchar** strings = g_variant_get_strv(items, &count);
    names.assign(strings, strings + count);
    g_free(strings);
    g_variant_unref(items);
    g_variant_unref(reply);
    return names;
}

}  // namespace testing_support
