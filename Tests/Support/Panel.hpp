#pragma once

#include "Support/SessionBus.hpp"
#include "Support/TestSupport.hpp"
#include "Support/VirtualDisplay.hpp"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// iterateUntil with the panel's patience: a panel and its settings daemon
// may take most of a minute to start on a loaded machine.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::minutes(1));

// A rectangle on the screen, in pixels from the top left.
struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    int bottom() const { return y + height; }
};

// Where the window is on the screen; throws when xdotool cannot tell.
ScreenArea areaOf(const VirtualDisplay& display, VirtualDisplay::Window window);

// The windows shown on the display now (xdotool's view of them).
std::vector<VirtualDisplay::Window> shownWindows(const VirtualDisplay& display);

// What the whole screen shows once its picture has settled.
Screenshot screenOf(const VirtualDisplay& display);

// Moves the pointer to the place and presses and releases the button there,
// as a person does (XTEST, not a synthetic event); throws when xdotool
// fails.
void clickAt(const VirtualDisplay& display, int x, int y, int button = 1);

// Xfce's panel, a desktop's real tray, on the display and the session bus
// for the life of the object: one panel across the top of the screen that
// holds only the system tray, which is there the StatusNotifierWatcher and
// the host that shows items and opens their menus, and also the XEmbed
// tray that embeds the icons of programs without such an item. The bus starts no
// services, so the panel's settings daemon (xfconfd) is started with it;
// both read and write only the bus's private home, where the panel's
// settings are laid first.
class Panel {
public:
    // Whether the panel and its settings daemon are installed at all.
    static bool installed();

    // Throws when the panel does not show its tray in time. `theme` is the
    // panel's own GTK theme ("Adwaita:dark", say), else GTK's default.
    Panel(const VirtualDisplay& display, const SessionBus& bus, const std::string& theme = "");
    // Ends the panel, the process its tray runs in and the settings daemon,
    // and waits until they are gone.
    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // The items the tray's watcher lists (RegisteredStatusNotifierItems),
    // as it names them.
    std::vector<std::string> registeredItems() const;
    // The tray's unique name on the bus: the sender of its calls to items.
    const std::string& trayConnection() const { return trayConnection_; }
    // The panel's window.
    VirtualDisplay::Window window() const { return window_; }

private:
    const VirtualDisplay& display_;
    struct Connection;
    std::unique_ptr<Connection> connection_;
    std::unique_ptr<ChildProcess> settings_;
    std::unique_ptr<ChildProcess> panel_;
    std::string trayConnection_;
    pid_t trayProcess_ = -1;
    VirtualDisplay::Window window_ = 0;

    void end();
};

}  // namespace testing_support
