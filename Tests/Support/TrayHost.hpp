#pragma once

#include "Support/EventDeadline.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// Runs GLib's default main context until `done` holds or the time is up;
// whether `done` holds. Everything a tray item and a TrayHost do happens
// while the context runs; `done` is also looked at every 50 ms, for what
// other processes do.
bool iterateUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = eventDeadline);

// A line of an exported menu, with the properties hosts read.
struct TrayMenuLine {
    int id = 0;
    std::string type;   // "separator", or empty for a standard line
    std::string label;  // as exported
    bool enabled = true;
    bool visible = true;     // hosts leave out a line that is not
    std::string toggleType;  // "checkmark", or empty
    int toggleState = -1;
    std::string accessibleDescription;
    std::vector<TrayMenuLine> children;

    // The first visible line below this one, at any depth, whose label is
    // the one given; throws when there is none.
    const TrayMenuLine& find(const std::string& label) const;
};

// The visible lines below the root, one text per line, indented by two spaces per
// level: "---" for a separator, else "[x] " or "[ ] " before a check mark
// line's label, then the label, then " (disabled)" and " {description}"
// when they apply.
std::vector<std::string> outline(const TrayMenuLine& root);

// One of an item's pictures (IconPixmap): ARGB32, row by row, each pixel
// in network byte order.
struct TrayIconPixmap {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> argb;
};

// What a StatusNotifierItem says about itself.
struct TrayItemProperties {
    std::string id;
    std::string category;
    std::string status;
    std::string title;
    std::string iconName;
    std::string iconThemePath;
    std::vector<TrayIconPixmap> iconPixmaps;
    std::string toolTipTitle;
    bool itemIsMenu = false;
    std::string menu;  // object path
};

// A desktop's tray, as seen from the session bus: the StatusNotifierWatcher
// (while started) that items register with, and the host that reads an
// item and opens and clicks its menu (com.canonical.dbusmenu) as panels do.
// It has a connection of its own to the bus at the address and runs on the
// default main context; each call waits for its answer while the context
// runs, and throws when there is none in time.
class TrayHost {
public:
    explicit TrayHost(const std::string& busAddress);
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // Takes the watcher's name, or gives it up, and waits until done.
    void startWatcher();
    void stopWatcher();

    // The services that registered with the watcher, in order, each as many
    // times as it registered.
    const std::vector<std::string>& registrations() const;
    // Whether the bus name has an owner now.
    bool hasOwner(const std::string& name) const;
    // The names of the signals that items and their menus sent, in order.
    const std::vector<std::string>& signals() const;

    TrayItemProperties properties(const std::string& service);
    // Activate(x, y), as a panel calls it on a left click: the D-Bus name
    // of the error the item answers with, or empty when it answers with
    // success.
    std::string activate(const std::string& service, int x, int y);
    // The item's whole menu (GetLayout of the root).
    TrayMenuLine menu(const std::string& service);
    // AboutToShow of a line: whether the menu says it needs an update.
    bool aboutToShow(const std::string& service, int id);
    // An event on a line: "opened", "closed", "clicked".
    void event(const std::string& service, int id, const std::string& name);

    // Holds the item's menu as a panel does: reads it now, and again each
    // time the menu sends LayoutUpdated, and never otherwise.
    void holdMenu(const std::string& service);
    // The menu as last read, and the revision that came with it.
    const TrayMenuLine& heldMenu() const;
    unsigned heldRevision() const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace testing_support
