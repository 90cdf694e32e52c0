#pragma once

#include "Platform/Clock.hpp"
#include "Platform/OwnedDescriptor.hpp"
#include "Platform/SerialQueue.hpp"
#include "PlumeoCore/PrintTools/NoAskSwitch.hpp"
#include "PlumeoMenu/Menu/MenuContent.hpp"
#include "PlumeoMenu/Menu/Notice.hpp"
#include "PlumeoMenu/Menu/StatusItem.hpp"

#include <gio/gio.h>

#include <filesystem>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace plumeo {

// The tray app's one long-lived object, on the main context: its item in
// the tray with an icon that follows the no-ask rule, a menu rebuilt from a
// fresh snapshot at every opening and after every change, the person's
// choices, and the timer that ends a no-ask period. What the snapshot reads
// from this computer's files is read on the main context as the menu opens;
// CUPS may take seconds to answer, or never, so the printers are listed on
// a worker of their own, one listing at a time: an opening waits a moment
// for the listing it starts, else shows the printers of the last one, and
// the menu is told of the new printers when they come.
class MenuBarApp {
public:
    struct Hooks {
        std::function<void(const std::string&)> open;  // opens a web address
        std::function<void()> quit;
        platform::Clock now = platform::systemClock();
        std::function<void(const Notice&)> notify;  // may be called from any thread
        // Runs the work later, off the main thread.
        std::function<void(std::function<void()>)> inBackground;
    };

    MenuBarApp(MenuSources sources, Hooks hooks);
    ~MenuBarApp();
    MenuBarApp(const MenuBarApp&) = delete;
    MenuBarApp& operator=(const MenuBarApp&) = delete;

    // Puts the item in the tray (with the badge icon from the folder) and
    // starts following the no-ask rule: the shared folder's changes, the
    // end of a period, clock changes and waking from sleep. Called once.
    void showIcon(const std::filesystem::path& iconFolder);
    // Turns the no-ask rule off and shows the plain icon.
    void turnOffNoAsk();

    // The lines of the menu that opens now: the snapshot's, with the
    // printers CUPS names within a moment, else those it named last.
    std::vector<MenuItem> menuOpens();
    // Shows the menu's lines anew, with the printers CUPS named last.
    void menuNeedsUpdate();
    // Carries out a chosen line.
    void choose(const MenuAction& action);
    // After a wake or a change of the clock.
    void timeMoved();
    // When the end-of-period timer fires.
    void periodEnded();

    // Whether the icon shows the no-ask badge; none before the item exists.
    std::optional<bool> iconShowsNoAsk() const { return iconShowsNoAsk_; }

private:
    void refreshIcon();
    void takeSnapshot();
    void listPrinters();
    void printersListed();
    std::optional<std::vector<Printer>> lastPrinters();
    void armTimer(std::optional<platform::Date> end);
    void watchTime();
    void change(AIApp app, bool connected);

    MenuSources sources_;
    Hooks hooks_;
    // The apps whose connection is being changed right now, shared with the
    // background work that changes them.
    struct Changing {
        std::mutex lock;
        std::set<AIApp> apps;
    };
    std::shared_ptr<Changing> changing_ = std::make_shared<Changing>();

    std::unique_ptr<StatusItem> item_;
    std::optional<bool> iconShowsNoAsk_;
    std::unique_ptr<NoAskSwitch::Watch> noAskWatch_;
    guint noAskWatchSource_ = 0;
    // One realtime timer: armed at the end of a period (or far ahead), it
    // also reports a change of the clock.
    platform::OwnedDescriptor timer_;
    guint timerSource_ = 0;
    std::optional<NoAsk::State> timerState_;
    GDBusConnection* systemBus_ = nullptr;
    guint sleepSubscription_ = 0;

    // The printers as CUPS listed them, shared with the worker that lists
    // them.
    struct Listing {
        std::mutex lock;
        std::condition_variable done;
        bool running = false;
        bool again = false;   // another listing is wanted after this one
        unsigned count = 0;   // listings done
        std::optional<std::vector<Printer>> printers;  // none: CUPS did not answer, or not yet
    };
    std::shared_ptr<Listing> listing_ = std::make_shared<Listing>();
    // The snapshot the menu shows now, and its lines.
    std::optional<MenuState> shown_;
    std::vector<MenuItem> shownLines_;
    // Whether the app is still there when a listing comes back.
    std::shared_ptr<MenuBarApp*> self_ = std::make_shared<MenuBarApp*>(this);
    std::unique_ptr<GMainContext, void (*)(GMainContext*)> context_{g_main_context_ref_thread_default(),
                                                                    g_main_context_unref};
    // Last, so that it ends first: a listing still being taken ends before
    // the rest goes.
    platform::SerialQueue listings_{"printer listings"};
};

}  // namespace plumeo
