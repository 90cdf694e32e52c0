#pragma once

#include "Support/EventDeadline.hpp"
#include "Support/TestSupport.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A picture of a window: its pixels as red, green and blue bytes, row by
// row from the top left.
struct Screenshot {
    struct Pixel {
        unsigned char red = 0, green = 0, blue = 0;
    };

    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;

    Pixel at(int x, int y) const;
    bool operator==(const Screenshot&) const = default;
    // Saves the picture as a PNG file, to look at; throws when it cannot.
    void savePNG(const std::filesystem::path& file) const;
};

// A private X server (Xvfb) for the life of the object, on a free display
// number of its own, so that tests running side by side never share one.
// It has no window manager: windows are focused and typed into with
// xdotool, whose key presses are real ones (XTEST), not synthetic events.
class VirtualDisplay {
public:
    using Window = unsigned long;  // an X window id

    VirtualDisplay();  // throws when the server does not start
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N"
    const std::string& name() const { return name_; }

    // The environment entries that make a child program draw on this
    // display, with GTK's settings and runtime files in private folders.
    std::map<std::string, std::optional<std::string>> environment() const;

    // A shown window whose title is exactly the given one; nothing when
    // none shows in time.
    std::optional<Window> waitForWindow(const std::string& title,
                                        std::chrono::milliseconds timeout = eventDeadline) const;

    // Gives the window the keyboard focus, then presses the keys one after
    // another, each named as xdotool names them ("Tab", "shift+Tab",
    // "space", "Return", "Escape"…). Throws when xdotool fails.
    void pressKeys(Window window, const std::vector<std::string>& keys) const;

    // What the window shows once its picture has settled (it stays the same
    // for a tenth of a second). Throws when it cannot be read.
    Screenshot screenshot(Window window) const;

private:
    TemporaryFolder folder_;
    std::unique_ptr<ChildProcess> server_;
    std::string name_;
};

}  // namespace testing_support
