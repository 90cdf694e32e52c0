#include "PlumeoMenu/Menu/MenuBarApp.hpp"

#include "PlumeoCore/PrintTools/PrintDesk.hpp"
#include "PlumeoMenu/Menu/OpenAtLogin.hpp"
#include "PlumeoMenu/Updates/UpdateChecking.hpp"

#include <glib-unix.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <utility>

namespace plumeo {

namespace {

template <class... Cases>
struct Visitor : Cases... {
    using Cases::operator()...;
};
template <class... Cases>
Visitor(Cases...) -> Visitor<Cases...>;

// While no period runs the timer still waits, so that it reports a change
// of the clock; this far ahead it never fires on its own.
constexpr std::chrono::hours farAhead{24 * 365};

// How long an opening waits for CUPS to name the printers before it shows
// those it named last: a scheduler at hand answers well within it, and a
// person does not notice it.
constexpr std::chrono::milliseconds listingWait{100};

}  // namespace

MenuBarApp::MenuBarApp(MenuSources sources, Hooks hooks) : sources_(std::move(sources)), hooks_(std::move(hooks)) {}

MenuBarApp::~MenuBarApp() {
    if (noAskWatchSource_ != 0) g_source_remove(noAskWatchSource_);
    if (timerSource_ != 0) g_source_remove(timerSource_);
    if (systemBus_ != nullptr) {
        if (sleepSubscription_ != 0) g_dbus_connection_signal_unsubscribe(systemBus_, sleepSubscription_);
        g_object_unref(systemBus_);
    }
}

void MenuBarApp::showIcon(const std::filesystem::path& iconFolder) {
    item_ = std::make_unique<StatusItem>(
        StatusItem::Handlers{
            .opening = [this] { return menuOpens(); },
            .choose = [this](const MenuAction& action) { choose(action); },
        },
        iconFolder);
    iconShowsNoAsk_.reset();
    if (sources_.noAsk) {
        noAskWatch_ = sources_.noAsk->whenChanged([this] { refreshIcon(); });
        if (noAskWatch_) {
            noAskWatchSource_ = g_unix_fd_add(
                noAskWatch_->descriptor(), G_IO_IN,
                [](gint, GIOCondition, gpointer app) -> gboolean {
                    // A change in the shared folder (the print log, the
                    // pause marker) changes the menu too.
                    static_cast<MenuBarApp*>(app)->noAskWatch_->handle();
                    static_cast<MenuBarApp*>(app)->menuNeedsUpdate();
                    return G_SOURCE_CONTINUE;
                },
                this);
        }
    }
    watchTime();
    refreshIcon();
    // The item shows, and registers, with what is known now, whatever CUPS
    // does; the printers follow when it names them.
    listPrinters();
    menuNeedsUpdate();
}

// The end-of-period timer, which also tells of a clock change, and the
// wake from sleep that logind announces on the system bus.
void MenuBarApp::watchTime() {
    timer_ = platform::OwnedDescriptor(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
    if (timer_) {
        timerSource_ = g_unix_fd_add(
            timer_.get(), G_IO_IN,
            [](gint descriptor, GIOCondition, gpointer data) -> gboolean {
                auto* app = static_cast<MenuBarApp*>(data);
                std::uint64_t expirations = 0;
                if (::read(descriptor, &expirations, sizeof expirations) < 0) {
                    // The clock was set: the timer is cancelled and re-armed.
                    if (errno == ECANCELED) app->timeMoved();
                } else {
                    app->periodEnded();
                }
                return G_SOURCE_CONTINUE;
            },
            this);
    }

    systemBus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (systemBus_ != nullptr) {
        sleepSubscription_ = g_dbus_connection_signal_subscribe(
            systemBus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer app) {
                gboolean sleeping = TRUE;
                if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &sleeping);
                if (!sleeping) static_cast<MenuBarApp*>(app)->timeMoved();
            },
            this, nullptr);
    }
}

void MenuBarApp::armTimer(std::optional<platform::Date> end) {
    if (!timer_) return;
    const auto at = end.value_or(platform::systemClock()() + farAhead);
    const auto seconds = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch());
    itimerspec deadline{};
    deadline.it_value.tv_sec = static_cast<time_t>(seconds.count());
    deadline.it_value.tv_nsec =
        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch() - seconds).count());
    // A moment already past would disarm the timer: fire at once instead.
    if (deadline.it_value.tv_sec <= 0 && deadline.it_value.tv_nsec <= 0) deadline.it_value.tv_nsec = 1;
    ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &deadline, nullptr);
}

void MenuBarApp::refreshIcon() {
    const platform::Date now = hooks_.now();
    std::optional<NoAsk::State> current;
    if (sources_.noAsk) {
        current = sources_.noAsk->state(now);
        if (!current) sources_.noAsk->removeIfOver(now);
    }
    if (!iconShowsNoAsk_ || *iconShowsNoAsk_ != current.has_value()) {
        if (item_) {
            if (current) {
                item_->show(StatusItem::Look::noAsk, sources_.appName + ", not asking before printing");
            } else {
                item_->show(StatusItem::Look::plain, sources_.appName);
            }
        }
        iconShowsNoAsk_ = current.has_value();
    }
    timerState_ = current;
    armTimer(current ? std::optional(current->turnedOn + NoAsk::length) : std::nullopt);
}

void MenuBarApp::periodEnded() {
    if (sources_.noAsk && timerState_ && sources_.noAsk->state(hooks_.now()) == timerState_) {
        try {
            sources_.noAsk->turnOff();
        } catch (const std::exception&) {
            // The next refresh finds the period over and deletes it then.
        }
    }
    refreshIcon();
    menuNeedsUpdate();
}

void MenuBarApp::timeMoved() {
    refreshIcon();
    menuNeedsUpdate();
}

void MenuBarApp::turnOffNoAsk() {
    if (sources_.noAsk) {
        try {
            sources_.noAsk->turnOff();
        } catch (const std::exception&) {
            // A menu choice's failure is not reported.
        }
    }
    refreshIcon();
}

std::vector<MenuItem> MenuBarApp::menuOpens() {
    unsigned listed = 0;
    {
        const std::lock_guard<std::mutex> guard(listing_->lock);
        listed = listing_->count;
    }
    listPrinters();
    {
        std::unique_lock<std::mutex> guard(listing_->lock);
        listing_->done.wait_for(guard, listingWait, [&] { return listing_->count != listed; });
    }
    takeSnapshot();
    return shownLines_;
}

void MenuBarApp::menuNeedsUpdate() {
    if (!item_) return;
    takeSnapshot();
    item_->setMenu(shownLines_);
}

void MenuBarApp::takeSnapshot() {
    shown_ = sources_.local(hooks_.now());
    shown_->printers = lastPrinters();
    shownLines_ = shown_->items();
}

std::optional<std::vector<Printer>> MenuBarApp::lastPrinters() {
    const std::lock_guard<std::mutex> guard(listing_->lock);
    return listing_->printers;
}

// One listing at a time; one asked for while another runs follows it.
void MenuBarApp::listPrinters() {
    {
        const std::lock_guard<std::mutex> guard(listing_->lock);
        if (listing_->running) {
            listing_->again = true;
            return;
        }
        listing_->running = true;
    }
    listings_.async([system = sources_.printSystem, listing = listing_, context = context_.get(),
                     self = std::weak_ptr<MenuBarApp*>(self_)] {
        for (bool again = true; again;) {
            auto printers = Printer::installed(*system);
            {
                const std::lock_guard<std::mutex> guard(listing->lock);
                listing->printers = std::move(printers);
                ++listing->count;
                again = std::exchange(listing->again, false);
                listing->running = again;
            }
            listing->done.notify_all();
            // The context outlives the worker, which ends before the app. A
            // source of its own, not g_main_context_invoke: that would run
            // the call here, on the worker, while no loop runs the context
            // (as the app starts).
            GSource* listed = g_idle_source_new();
            g_source_set_priority(listed, G_PRIORITY_DEFAULT);
            g_source_set_callback(
                listed,
                [](gpointer data) -> gboolean {
                    auto* self = static_cast<std::weak_ptr<MenuBarApp*>*>(data);
                    if (const auto app = self->lock()) (*app)->printersListed();
                    return G_SOURCE_REMOVE;
                },
                new std::weak_ptr<MenuBarApp*>(self),
                [](gpointer data) { delete static_cast<std::weak_ptr<MenuBarApp*>*>(data); });
            g_source_attach(listed, context);
            g_source_unref(listed);
        }
    });
}

// Printers that came after the menu was shown replace those it shows.
void MenuBarApp::printersListed() {
    if (!item_ || !shown_) return;
    shown_->printers = lastPrinters();
    auto lines = shown_->items();
    if (lines == shownLines_) return;
    shownLines_ = std::move(lines);
    item_->setMenu(shownLines_);
}

void MenuBarApp::choose(const MenuAction& action) {
    std::visit(Visitor{
                   [&](const MenuAction::SetPaused& paused) {
                       try {
                           sources_.pause->set(paused.on);
                       } catch (const std::exception&) {
                       }
                   },
                   [&](const MenuAction::SetNoAsk& noAsk) {
                       if (!noAsk.queue) {
                           turnOffNoAsk();
                           return;
                       }
                       if (sources_.noAsk) {
                           try {
                               sources_.noAsk->turnOn(*noAsk.queue, hooks_.now());
                           } catch (const std::exception&) {
                           }
                       }
                       refreshIcon();
                   },
                   [&](const MenuAction::SetOpensAtLogin& login) {
                       if (sources_.openAtLogin) sources_.openAtLogin->choose(login.on);
                   },
                   [&](const MenuAction::SetConnected& connected) { change(connected.app, connected.on); },
                   [&](const MenuAction::Open& open) { hooks_.open(open.address); },
                   [&](const MenuAction::CheckForUpdates&) {
                       if (sources_.updater) sources_.updater->checkForUpdates();
                   },
                   [&](const MenuAction::Quit&) {
                       turnOffNoAsk();
                       hooks_.quit();
                   },
               },
               action.what);
    // The snapshot shows what the choice changed.
    if (!std::holds_alternative<MenuAction::Quit>(action.what)) menuNeedsUpdate();
}

// A connection change may take about a minute (Claude Code's command), so
// it runs in the background, one at a time per app: a second choice while
// one runs is dropped.
void MenuBarApp::change(AIApp app, bool connected) {
    const auto found = sources_.connections.find(app);
    if (found == sources_.connections.end()) return;
    {
        const std::lock_guard<std::mutex> guard(changing_->lock);
        if (!changing_->apps.insert(app).second) return;
    }
    hooks_.inBackground([connection = found->second, connected, notify = hooks_.notify, changing = changing_, app] {
        if (const std::optional<Notice> notice = connection->set(connected)) notify(*notice);
        const std::lock_guard<std::mutex> guard(changing->lock);
        changing->apps.erase(app);
    });
}

}  // namespace plumeo
