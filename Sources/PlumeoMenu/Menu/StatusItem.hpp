#pragma once

#include "PlumeoMenu/Menu/MenuContent.hpp"

#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plumeo {

// The app's item in the desktop's tray, with its menu. On the session bus it
// is a StatusNotifierItem of our own whose menu is exported with
// libdbusmenu-glib, registered with the StatusNotifierWatcher and again
// whenever a watcher appears; with no watcher and an X display, a
// GtkStatusIcon takes its place. Both are fed by the same menu lines, taken
// afresh each time a host opens the menu, before the host reads them; lines
// that come later (printers CUPS named late) replace them in the exported
// menu, never in a menu of our own while it is shown. Runs on the GLib
// main context it was made on.
class StatusItem {
public:
    // The two looks of the icon: the plain printer, and the printer cut out
    // of a badge while the no-ask rule is on.
    enum class Look { plain, noAsk };

    struct Handlers {
        // A menu is about to open: the lines it shows, taken now.
        std::function<std::vector<MenuItem>()> opening;
        // The person chose a line.
        std::function<void(const MenuAction&)> choose;
    };

    // `iconFolder` holds the app's own symbolic SVGs of both looks (the
    // item's icon theme path). Throws std::runtime_error when neither a session bus nor an X
    // display is there.
    StatusItem(Handlers handlers, std::filesystem::path iconFolder);
    ~StatusItem();
    StatusItem(const StatusItem&) = delete;
    StatusItem& operator=(const StatusItem&) = delete;

    // The menu's lines, taken afresh outside an opening; hosts are told of
    // them at once, so that none sizes the menu from old ones. The item
    // shows in the tray once it has its first lines.
    void setMenu(const std::vector<MenuItem>& lines);

    // Shows the look, with the text that describes it (the item's title and
    // tooltip, and its accessible name).
    void show(Look look, const std::string& description);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace plumeo
