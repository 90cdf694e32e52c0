#pragma once

#include "Platform/Clock.hpp"
#include "PlumeoCore/Conversation/AIApp.hpp"
#include "PlumeoCore/PrintTools/ListPrinters.hpp"
#include "PlumeoCore/PrintTools/NoAsk.hpp"
#include "PlumeoCore/PrintTools/PrintLog.hpp"
#include "PlumeoMenu/Connections/Connections.hpp"
#include "PlumeoMenu/Updates/DevBuild.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace plumeo {

class NoAskSwitch;
class PlumeoSystem;
struct PauseSwitch;
struct OpenAtLogin;
class UpdateChecking;

// What choosing a menu line does (carried out by the menu-bar app).
struct MenuAction {
    struct SetPaused { bool on; bool operator==(const SetPaused&) const = default; };
    // A queue turns the no-ask rule on for that printer; none turns it off.
    struct SetNoAsk { std::optional<std::string> queue; bool operator==(const SetNoAsk&) const = default; };
    struct SetOpensAtLogin { bool on; bool operator==(const SetOpensAtLogin&) const = default; };
    struct SetConnected { AIApp app; bool on; bool operator==(const SetConnected&) const = default; };
    struct Open { std::string address; bool operator==(const Open&) const = default; };
    struct CheckForUpdates { bool operator==(const CheckForUpdates&) const = default; };
    struct Quit { bool operator==(const Quit&) const = default; };

    std::variant<SetPaused, SetNoAsk, SetOpensAtLogin, SetConnected, Open, CheckForUpdates, Quit> what;

    bool operator==(const MenuAction&) const = default;
};

// One line of the menu.
struct MenuItem {
    // A line that cannot be chosen: shown disabled, unless it has a detail,
    // which is then shown with it and the line does nothing when chosen.
    struct Text {
        std::string title;
        std::optional<std::string> detail;
        bool operator==(const Text&) const = default;
    };
    // A line that can be chosen, with a check mark when on.
    struct Choice {
        std::string title;
        bool isOn = false;
        MenuAction action;
        bool operator==(const Choice&) const = default;
    };
    struct Submenu {
        std::string title;
        std::vector<MenuItem> items;
        bool operator==(const Submenu&) const;
    };
    struct Separator {
        bool operator==(const Separator&) const = default;
    };

    std::variant<Text, Choice, Submenu, Separator> what;

    bool operator==(const MenuItem&) const = default;
};

// Whether the no-ask rule is on, as the menu shows it.
struct NoAskStatus {
    enum class Kind { on, heldByAnotherCopy, off } kind = Kind::off;
    std::optional<NoAsk::State> state;  // for on

    bool operator==(const NoAskStatus&) const = default;
};

// How a recent print's time is written: the date abbreviated and the time
// without seconds, in the person's locale and time zone.
using TimeFormat = std::function<std::string(platform::Date)>;

// The default time format: ICU's medium date and short time in the locale
// of LC_ALL, else LC_TIME, else LANG ("C" and "POSIX" read as
// en_US_POSIX), in the time zone of this moment (TZ, /etc/localtime).
TimeFormat userTimeFormat();

// One snapshot of everything the menu shows, taken each time it opens.
struct MenuState {
    std::string appName;
    std::string version;
    std::optional<DevBuild> devBuild;
    std::optional<std::vector<Printer>> printers;  // none: CUPS did not answer
    std::vector<PrintRecord> prints;               // in the log's order; the ten newest of the log in a snapshot
    bool isPaused = false;
    NoAskStatus noAsk;
    platform::Date now;
    std::optional<bool> opensAtLogin;  // none outside an app bundle
    std::map<AIApp, bool> connected;   // only the apps that have a connection
    bool canCheckForUpdates = false;
    TimeFormat timeFormat = userTimeFormat();

    // The menu's lines, in order.
    std::vector<MenuItem> items() const;
};

// Where the snapshot is read from.
struct MenuSources {
    std::string appName;
    std::string version;
    std::optional<DevBuild> devBuild;
    std::shared_ptr<PlumeoSystem> printSystem;
    std::shared_ptr<const PrintLog> prints;
    std::shared_ptr<const PauseSwitch> pause;
    std::shared_ptr<NoAskSwitch> noAsk;  // none in a second copy of the app
    std::shared_ptr<const OpenAtLogin> openAtLogin;  // none outside an app bundle
    Connections connections;
    std::shared_ptr<UpdateChecking> updater;

    // The snapshot for the time, each source asked once.
    MenuState state(platform::Date at) const;
    // All of it but the printers (left as none): what is read from this
    // computer's own files, quick enough to read as the menu opens.
    MenuState local(platform::Date at) const;
};

// The web site of the maker, for the menu's links: the information
// dictionary's "PMPWebsite", else https://pelmora.co.
std::string makersWebsite();

}  // namespace plumeo
