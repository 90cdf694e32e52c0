/*
 * Stands in for a desktop's notification service over D-Bus, run by a second thread with its own
 * GLib loop. The constructor fills in the shared state, starts that thread and blocks until it
 * reports that the bus name is owned or that setup failed. From then on the loop either records
 * and answers each call or parks it, while the test's thread reads the results under the same
 * mutex. Destruction stops the loop, lets the thread answer the parked calls and leave the bus,
 * and only then frees the loop and context.
 */
#include "Support/NotificationServer.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

const char* const serverName = "org.freedesktop.Notifications";

// GDBus checks calls against this description before the handler sees them, so the format strings
// in answer must match the signatures declared here.
const char* const introspection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg name="capabilities" type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
  </interface>
</node>)";

}  // namespace

// The state both threads use. The constructor sets the address, capabilities, answering mode,
// context and loop before the thread starts; the lock guards the outcome, the failure text, the
// records and the parked calls.
struct NotificationServer::Parts {
    std::string busAddress;
    std::vector<std::string> capabilities;
    Answering answering = Answering::always;

    mutable std::mutex lock;
    std::condition_variable changed;
    enum class Start { starting, serving, failed } start = Start::starting;
    std::string failure;
    std::vector<PostedNotification> notifications;
    guint32 lastId = 0;
    std::vector<GDBusMethodInvocation*> waiting;  // never answered, while the server serves

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    void serve();
    void started(Start outcome, const std::string& why);
    GVariant* answer(const std::string& method, GVariant* parameters);
};

// Only the first outcome counts: a name lost after serving began leaves the state at serving,
// since the constructor has already returned.
void NotificationServer::Parts::started(Start outcome, const std::string& why) {
    const std::lock_guard<std::mutex> guard(lock);
    if (start != Start::starting) return;
    start = outcome;
    failure = why;
    changed.notify_all();
}

GVariant* NotificationServer::Parts::answer(const std::string& method, GVariant* parameters) {
    if (method == "GetCapabilities") {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const auto& capability : capabilities) g_variant_builder_add(&list, "s", capability.c_str());
        return g_variant_new("(as)", &list);
    }
    if (method == "GetServerInformation") return g_variant_new("(ssss)", "Stand-in", "Pelmora tests", "1.0", "1.2");
    if (method == "Notify") {
        const gchar* appName = nullptr;
        guint32 replaces = 0;
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        // The & formats borrow the strings from the parameters, and the null places skip the icon,
        // actions, hints and timeout. The record below makes its own copies, which outlive the
        // call.
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &appName, &replaces, nullptr, &summary, &body, nullptr,
                      nullptr, nullptr);
        guint32 id = 0;
        {
            const std::lock_guard<std::mutex> guard(lock);
            notifications.push_back({appName, summary, body});
            // A replacing call gets its own id back, and a new one gets the next number: the first
            // new notification is 1, and a call replacing 1 returns 1 and leaves the counter
            // alone.
            id = replaces != 0 ? replaces : ++lastId;
        }
        // Comes after the record is stored and the lock released, so a woken test finds the
        // notification at once.
        g_main_context_wakeup(g_main_context_default());
        return g_variant_new("(u)", id);
    }
    return nullptr;  // CloseNotification: nothing is shown, so nothing closes
}

void NotificationServer::Parts::serve() {
    // GDBus delivers method calls and name callbacks to the context that is the thread's default
    // at registration, so this must precede the connection and both registrations.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        started(Start::failed, std::string("cannot connect to the bus: ") + error->message);
        g_error_free(error);
        g_main_context_pop_thread_default(context);
        return;
    }

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable{
        .method_call =
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
                auto* parts = static_cast<Parts*>(data);
                if (parts->answering == Answering::never) {
                    // The lock is for unanswered(), which reads the size from the test's thread.
                    const std::lock_guard<std::mutex> guard(parts->lock);
                    parts->waiting.push_back(invocation);
                    return;
                }
                g_dbus_method_invocation_return_value(invocation, parts->answer(method, parameters));
            },
        .get_property = nullptr,
        .set_property = nullptr,
        .padding = {},
    };
    // The object is registered before the name is requested, so a caller that sees the name also
    // finds the object.
    const guint object = g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                                           node->interfaces[0], &vtable, this, nullptr, nullptr);
    // Without queueing, a name that already has an owner is reported as lost at once, which ends
    // the wait in the constructor with a failure.
    const guint ownership = g_bus_own_name_on_connection(
        connection, serverName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer data) {
            static_cast<Parts*>(data)->started(Start::serving, "");
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* parts = static_cast<Parts*>(data);
            parts->started(Start::failed, "the notification server's name is taken");
            g_main_loop_quit(parts->loop);
        },
        this, nullptr);

    g_main_loop_run(loop);

    // The callers learn at last that no answer comes.
    for (GDBusMethodInvocation* invocation : waiting) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NoReply",
                                                   "The stand-in server has ended.");
    }
    g_bus_unown_name(ownership);
    g_dbus_connection_unregister_object(connection, object);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    // Runs the callbacks still pending on the context before the thread gives it up.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
}

NotificationServer::NotificationServer(const std::string& busAddress, std::vector<std::string> capabilities,
                                       Answering answering)
    : parts_(std::make_unique<Parts>()) {
    parts_->busAddress = busAddress;
    parts_->capabilities = std::move(capabilities);
    parts_->answering = answering;
    parts_->context = g_main_context_new();
    parts_->loop = g_main_loop_new(parts_->context, FALSE);
    // The thread holds a plain pointer, so it must be joined before the parts are destroyed, on
    // the failure path too.
    parts_->thread = std::thread([parts = parts_.get()] { parts->serve(); });

    std::unique_lock<std::mutex> guard(parts_->lock);
    parts_->changed.wait(guard, [&] { return parts_->start != Parts::Start::starting; });
    if (parts_->start == Parts::Start::failed) {
        const std::string failure = parts_->failure;
        // The destructor does not run when a constructor throws, so the cleanup is done here, with
        // the lock released before the join because the thread's handlers take it.
        guard.unlock();
        g_main_loop_quit(parts_->loop);
        parts_->thread.join();
        g_main_loop_unref(parts_->loop);
        g_main_context_unref(parts_->context);
        throw std::runtime_error(failure);
    }
}

// The name callback runs inside the loop, so once the constructor has returned the loop has been
// entered and this quit cannot come too early.
NotificationServer::~NotificationServer() {
    g_main_loop_quit(parts_->loop);
    parts_->thread.join();
    g_main_loop_unref(parts_->loop);
    g_main_context_unref(parts_->context);
}

std::vector<PostedNotification> NotificationServer::notifications() const {
    const std::lock_guard<std::mutex> guard(parts_->lock);
    return parts_->notifications;
}

std::size_t NotificationServer::unanswered() const {
    const std::lock_guard<std::mutex> guard(parts_->lock);
    return parts_->waiting.size();
}

}  // namespace testing_support
