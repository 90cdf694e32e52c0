#include "PlumeoMenu/Menu/NoticeCenter.hpp"

#include "Platform/SystemLog.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>

namespace plumeo {

namespace {

const char* const serverName = "org.freedesktop.Notifications";
const char* const serverPath = "/org/freedesktop/Notifications";

// One notice on its way to the server. It owns all it needs, so that it
// outlives its center safely; the center's cancellable tells it to stop.
struct Delivery {
    std::string appName;
    bool isAppBundle;
    Notice notice;
    GMainContext* context;
    GCancellable* cancellable;
    gint64 timeLimit;     // in microseconds
    gint64 deadline = 0;  // on the monotonic clock, once the delivery starts
    GDBusConnection* bus = nullptr;

    ~Delivery() {
        g_object_unref(cancellable);
        if (bus != nullptr) g_object_unref(bus);
    }

    // What is left of the time limit, for the next call; never nothing, so
    // that a call after the deadline fails at once with a time-out.
    int remainingMilliseconds() const {
        return static_cast<int>(std::max<gint64>(1, (deadline - g_get_monotonic_time()) / 1000));
    }

    void notShown() const {
        platform::writeToSystemLog("Notifications are off for this app. " + notice.title + ": " + notice.body);
    }
};

using DeliveryPointer = std::unique_ptr<Delivery>;

// Makes the delivery's context the thread's own while the object lives, so
// that the answer to a call made meanwhile comes back there.
class OnContext {
public:
    explicit OnContext(GMainContext* context) : context_(context) { g_main_context_push_thread_default(context_); }
    ~OnContext() { g_main_context_pop_thread_default(context_); }
    OnContext(const OnContext&) = delete;
    OnContext& operator=(const OnContext&) = delete;

private:
    GMainContext* context_;
};

// Takes the result of a call; none when it failed. Whether the center was
// ended meanwhile (the delivery then stops without a word).
bool finishCall(GObject* bus, GAsyncResult* result, GVariant** answer) {
    GError* error = nullptr;
    *answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    return cancelled;
}

// Whether the capabilities (an "(as)" answer) include reading bodies as
// markup: then a path or a command's output ("a&b/<x>.toml") must be
// escaped to be shown as it is.
bool readsMarkup(GVariant* capabilities) {
    if (capabilities == nullptr) return false;
    GVariantIter* list = nullptr;
    g_variant_get(capabilities, "(as)", &list);
    bool markup = false;
    const gchar* capability = nullptr;
    while (g_variant_iter_next(list, "&s", &capability)) {
        if (g_strcmp0(capability, "body-markup") == 0) markup = true;
    }
    g_variant_iter_free(list);
    return markup;
}

void notified(GObject* bus, GAsyncResult* result, gpointer data) {
    const DeliveryPointer delivery(static_cast<Delivery*>(data));
    GVariant* answer = nullptr;
    if (finishCall(bus, result, &answer)) return;
    if (answer == nullptr) {
        delivery->notShown();
        return;
    }
    g_variant_unref(answer);
}

void notify(DeliveryPointer delivery, bool markup) {
    std::string body = delivery->notice.body;
    if (markup) {
        const std::unique_ptr<gchar, decltype(&g_free)> escaped(g_markup_escape_text(body.c_str(), -1), &g_free);
        body = escaped.get();
    }
    // No icon, no actions, the sender's process in the hints (as servers
    // know it from libnotify), and the server's own display time.
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "sender-pid", g_variant_new_int64(::getpid()));
    GVariant* parameters = g_variant_new("(susss@asa{sv}i)", delivery->appName.c_str(), 0U, "",
                                         delivery->notice.title.c_str(), body.c_str(),
                                         g_variant_new_strv(nullptr, 0), &hints, -1);
    Delivery* sent = delivery.release();
    const OnContext on(sent->context);
    g_dbus_connection_call(sent->bus, serverName, serverPath, serverName, "Notify", parameters, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, sent->remainingMilliseconds(), sent->cancellable, &notified, sent);
}

void capabilitiesKnown(GObject* bus, GAsyncResult* result, gpointer data) {
    DeliveryPointer delivery(static_cast<Delivery*>(data));
    GVariant* capabilities = nullptr;
    if (finishCall(bus, result, &capabilities)) return;
    // A server that does not tell what it can do is still asked to show
    // the notice; one that is missing or silent fails that too.
    const bool markup = readsMarkup(capabilities);
    if (capabilities != nullptr) g_variant_unref(capabilities);
    notify(std::move(delivery), markup);
}

void busReady(GObject*, GAsyncResult* result, gpointer data) {
    DeliveryPointer delivery(static_cast<Delivery*>(data));
    GError* error = nullptr;
    delivery->bus = g_bus_get_finish(result, &error);
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    if (cancelled) return;
    if (delivery->bus == nullptr) {
        delivery->notShown();
        return;
    }
    Delivery* asking = delivery.release();
    const OnContext on(asking->context);
    g_dbus_connection_call(asking->bus, serverName, serverPath, serverName, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, asking->remainingMilliseconds(),
                           asking->cancellable, &capabilitiesKnown, asking);
}

}  // namespace

NoticeCenter::NoticeCenter(std::string appName, bool isAppBundle, GMainContext* context,
                           std::chrono::milliseconds timeLimit)
    : appName_(std::move(appName)),
      isAppBundle_(isAppBundle),
      context_(context),
      timeLimit_(timeLimit),
      cancellable_(g_cancellable_new()) {}

NoticeCenter::~NoticeCenter() {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
}

void NoticeCenter::show(const Notice& notice) const {
    auto* delivery = new Delivery{appName_, isAppBundle_, notice, context_, G_CANCELLABLE(g_object_ref(cancellable_)),
                                  std::chrono::duration_cast<std::chrono::microseconds>(timeLimit_).count()};
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            DeliveryPointer delivery(static_cast<Delivery*>(data));
            if (!delivery->isAppBundle) {
                platform::writeToSystemLog(delivery->notice.title + ": " + delivery->notice.body);
                return G_SOURCE_REMOVE;
            }
            delivery->deadline = g_get_monotonic_time() + delivery->timeLimit;
            Delivery* connecting = delivery.release();
            const OnContext on(connecting->context);
            g_bus_get(G_BUS_TYPE_SESSION, connecting->cancellable, &busReady, connecting);
            return G_SOURCE_REMOVE;
        },
        delivery, nullptr);
}

}  // namespace plumeo
