/*
 * Plays the desktop side of a tray on a private bus connection: it answers as the watcher that
 * items register with, and calls items and their menus as a client. Bus callbacks store
 * registrations, signal names and menu layouts in one shared Parts object, which the public
 * methods read. Those callbacks run only while the default main context is iterated, which happens
 * in iterateUntil, so most requests are sent asynchronously and then waited for there. Replies are
 * turned from GVariant trees into plain structs, so callers never handle GLib ownership.
 */
#include "Support/TrayHost.hpp"

#include <gio/gio.h>

#include <stdexcept>

namespace testing_support {

namespace {

const char* const watcherName = "org.kde.StatusNotifierWatcher";
const char* const itemInterface = "org.kde.StatusNotifierItem";
const char* const menuInterface = "com.canonical.dbusmenu";

// The object is registered from the first interface in this XML. GDBus refuses calls to methods
// and properties that are not declared here, so a new branch in the vtable needs its declaration
// here too.
const char* const watcherIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// The value under the key as text, or an empty string when the key is absent or holds another
// type. Callers cannot tell a missing entry from an empty one.
std::string stringIn(GVariant* dictionary, const char* key) {
    const gchar* value = nullptr;
    // The lookup fails on a type mismatch, so an object path such as an item's Menu needs the
    // second try with "&o". Both formats lend a pointer into the dictionary, and the return copies
    // it.
    if (!g_variant_lookup(dictionary, key, "&s", &value) && !g_variant_lookup(dictionary, key, "&o", &value)) {
        return {};
    }
    return value;
}

// Turns one (id, properties, children) node into a line and recurses into its children. Properties
// the menu leaves out keep the defaults of TrayMenuLine, so an absent "enabled" means enabled.
TrayMenuLine lineFrom(GVariant* layout) {
    TrayMenuLine line;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    // The "@" formats hand out new references to both containers, which are released at the end of
    // the function.
    g_variant_get(layout, "(i@a{sv}@av)", &line.id, &properties, &children);
    line.type = stringIn(properties, "type");
    line.label = stringIn(properties, "label");
    line.toggleType = stringIn(properties, "toggle-type");
    line.accessibleDescription = stringIn(properties, "accessible-desc");
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) line.enabled = enabled;
    gboolean visible = TRUE;
    if (g_variant_lookup(properties, "visible", "b", &visible)) line.visible = visible;
    // The lookup writes only on success: without a "toggle-state" the line keeps -1, which differs
    // from both 0 and 1.
    g_variant_lookup(properties, "toggle-state", "i", &line.toggleState);
    for (gsize index = 0; index < g_variant_n_children(children); ++index) {
        GVariant* boxed = g_variant_get_child_value(children, index);
        // The children array has type "av", so each element is a variant wrapped around the real
        // node and must be unwrapped before lineFrom can read it.
        GVariant* child = g_variant_get_variant(boxed);
        line.children.push_back(lineFrom(child));
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(properties);
    return line;
}

// GetLayout's arguments for the whole menu.
GVariant* wholeLayout() { return g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)); }

// The layout and its revision from GetLayout's reply, which it frees.
TrayMenuLine layoutIn(GVariant* reply, unsigned& revision) {
    // The reply has the form (revision, root node). The node is copied into plain strings and
    // numbers before the references go, so the result does not depend on the reply.
    g_variant_get_child(reply, 0, "u", &revision);
    GVariant* layout = g_variant_get_child_value(reply, 1);
    TrayMenuLine root = lineFrom(layout);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return root;
}

// Appends the lines depth first, each parent before its children, with two more spaces per level.
// The root itself is never printed.
void outlineInto(std::vector<std::string>& lines, const TrayMenuLine& parent, const std::string& indent) {
    for (const auto& line : parent.children) {
        // Skipping a hidden line here also skips everything below it, since the recursion is not
        // reached.
        if (!line.visible) continue;
        std::string text = indent;
        if (line.type == "separator") {
            text += "---";
        } else {
            // Only state 1 counts as checked, so 0 and the default -1 both print "[ ] ". A
            // disabled, checked line "Mute" becomes "[x] Mute (disabled)".
            if (line.toggleType == "checkmark") text += line.toggleState == 1 ? "[x] " : "[ ] ";
            text += line.label;
            if (!line.enabled) text += " (disabled)";
            if (!line.accessibleDescription.empty()) text += " {" + line.accessibleDescription + "}";
        }
        lines.push_back(text);
        outlineInto(lines, line, indent + "  ");
    }
}

// The error's D-Bus name, or its message where it has none.
std::string errorName(const GError* error) {
    // Only an error that came over the bus has a remote name. One raised locally, such as a
    // timeout in GDBus, gives null here and falls back to its message.
    gchar* name = g_dbus_error_get_remote_error(error);
    std::string text = name != nullptr ? name : error->message;
    g_free(name);
    return text;
}

}  // namespace

// Checks the condition before the first iteration, so one that already holds returns without
// dispatching anything. The condition is called repeatedly, and once more at the end, so it must
// tolerate that.
bool iterateUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    bool late = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(
        timer,
        [](gpointer late) {
            *static_cast<bool*>(late) = true;
            return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    // A null context means the default one, the same that the loop below iterates. The blocking
    // iteration needs this timer to wake it when nothing else happens.
    g_source_attach(timer, nullptr);
    // What another process does (a file it writes) wakes nobody here: the
    // condition is looked at again every tick too.
    GSource* tick = g_timeout_source_new(50);
    // The callback does nothing: its wake-up alone makes the blocking iteration return, so that
    // the condition is evaluated again.
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
    // The timer's callback writes to a local variable, so the source must leave the context before
    // the function returns. Destroying detaches it; the unref gives back the reference from its
    // creation. Destroying is harmless if it has already fired.
    g_source_destroy(timer);
    g_source_unref(timer);
    return done();
}

// Searches depth first: a line's own label is compared before its children, and its whole subtree
// before the next sibling. So a match nested under the first line wins over a later top-level line
// with the same label.
const TrayMenuLine& TrayMenuLine::find(const std::string& wanted) const {
    for (const auto& child : children) {
        if (!child.visible) continue;
        if (child.label == wanted) return child;
        try {
            // A subtree without a match throws, and the catch turns that into moving on to the
            // next sibling. Only the outermost call lets the exception reach the caller.
            return child.find(wanted);
        } catch (const std::out_of_range&) {
        }
    }
    throw std::out_of_range("no menu line " + wanted);
}

std::vector<std::string> outline(const TrayMenuLine& root) {
    std::vector<std::string> lines;
    outlineInto(lines, root, "");
    return lines;
}

// The state that methods and bus callbacks share. Callbacks receive its raw address, so it must
// stay in one place for as long as they can run.
struct TrayHost::Parts {
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* watcherNode = nullptr;
    guint watcherObject = 0;
    // Zero means that the name is not being requested; startWatcher and stopWatcher both use this
    // to do nothing when called twice.
    guint ownership = 0;
    // Set by the name callbacks, so it changes only while the context runs, later than the
    // ownership id.
    bool owned = false;
    guint subscription = 0;
    std::vector<std::string> registrations;
    std::vector<std::string> signals;
    // The menu held as a panel holds it.
    std::string heldService;
    std::string heldPath;
    TrayMenuLine held;
    unsigned heldRevision = 0;
    GCancellable* cancellable = g_cancellable_new();
    void readHeldMenu();

    // Calls the method and waits for its answer while the context runs.
    GVariant* call(const std::string& service, const std::string& path, const char* interface, const char* method,
                   GVariant* parameters, const char* replyType);
    std::string menuPath(const std::string& service);
};

// Sends the request without blocking, because an item served from this same context could not
// answer a synchronous call. The caller owns the returned reply and must unref it. Failures throw
// "method: reason", a form that activate takes apart.
GVariant* TrayHost::Parts::call(const std::string& service, const std::string& path, const char* interface,
                                const char* method, GVariant* parameters, const char* replyType) {
    struct Answer {
        GVariant* reply = nullptr;
        std::string error;
        bool done = false;
    };
    // The callback may still run after the wait has given up and thrown, so the answer lives on
    // the heap and the pending call holds its own shared reference to it.
    auto answer = std::make_shared<Answer>();
    g_dbus_connection_call(
        connection, service.c_str(), path.c_str(), interface, method, parameters, G_VARIANT_TYPE(replyType),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes over the heap-allocated shared_ptr passed as user data, so that reference is
            // released however the callback ends.
            const std::unique_ptr<std::shared_ptr<Answer>> kept(static_cast<std::shared_ptr<Answer>*>(data));
            GError* error = nullptr;
            (*kept)->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (error != nullptr) {
                (*kept)->error = errorName(error);
                g_error_free(error);
            }
            (*kept)->done = true;
        },
        new std::shared_ptr<Answer>(answer));
    if (!iterateUntil([&] { return answer->done; })) throw std::runtime_error(std::string(method) + ": no answer");
    // By now the call has finished, so a null reply means that it failed and the error text is
    // set.
    if (answer->reply == nullptr) throw std::runtime_error(std::string(method) + ": " + answer->error);
    return answer->reply;
}

// Asks the item for its Menu property each time, so menu, aboutToShow and event each cost two
// round trips and follow an item that changes its path.
std::string TrayHost::Parts::menuPath(const std::string& service) {
    GVariant* reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", itemInterface, "Menu"), "(v)");
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return path;
}

TrayHost::TrayHost(const std::string& busAddress) : parts_(std::make_unique<Parts>()) {
    GError* error = nullptr;
    // The message bus flag makes GLib send the Hello that a bus requires first and obtain a unique
    // name; without it the connection would be treated as peer to peer.
    parts_->connection = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (parts_->connection == nullptr) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot connect to the bus: " + message);
    }
    // With every filter null, all signals delivered to this connection reach the callback, which
    // sorts them by interface. Signals sent before this point are not recorded.
    parts_->subscription = g_dbus_connection_signal_subscribe(
        parts_->connection, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* name, GVariant*,
           gpointer data) {
            const std::string from = interface;
            auto* parts = static_cast<Parts*>(data);
            if (from == itemInterface || from == menuInterface) parts->signals.push_back(name);
            // An empty heldService means that holdMenu has not got a path yet, so there is nothing
            // to read again.
            if (from == menuInterface && std::string(name) == "LayoutUpdated" && !parts->heldService.empty()) {
                parts->readHeldMenu();
            }
        },
        parts_.get(), nullptr);

    parts_->watcherNode = g_dbus_node_info_new_for_xml(watcherIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{
        .method_call =
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
                if (std::string(method) == "RegisterStatusNotifierItem") {
                    const gchar* service = nullptr;
                    g_variant_get(parameters, "(&s)", &service);
                    static_cast<Parts*>(data)->registrations.push_back(service);
                }
                // Both declared methods return nothing, so a null value, meaning an empty tuple,
                // answers either. Without a reply the caller would wait until its timeout.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
        .get_property = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer data) -> GVariant* {
            const std::string property = name;
            if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
            if (property == "ProtocolVersion") return g_variant_new_int32(0);
            if (property == "RegisteredStatusNotifierItems") {
                GVariantBuilder items;
                g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
                for (const auto& item : static_cast<Parts*>(data)->registrations) {
                    g_variant_builder_add(&items, "s", item.c_str());
                }
                return g_variant_builder_end(&items);
            }
            return nullptr;
        },
        .set_property = nullptr,
        .padding = {},
    };
    // The object is exported before startWatcher can claim the name, so an item that registers the
    // moment the name appears already finds it.
    parts_->watcherObject =
        g_dbus_connection_register_object(parts_->connection, "/StatusNotifierWatcher",
                                          parts_->watcherNode->interfaces[0], &vtable, parts_.get(), nullptr, nullptr);
}

TrayHost::~TrayHost() {
    // Pending readHeldMenu calls carry a raw pointer to Parts and may finish after it is freed.
    // Cancelling makes them end with a null reply, on which their callback returns without
    // touching it.
    g_cancellable_cancel(parts_->cancellable);
    g_object_unref(parts_->cancellable);
    if (parts_->ownership != 0) g_bus_unown_name(parts_->ownership);
    g_dbus_connection_unregister_object(parts_->connection, parts_->watcherObject);
    g_dbus_connection_signal_unsubscribe(parts_->connection, parts_->subscription);
    g_dbus_node_info_unref(parts_->watcherNode);
    g_dbus_connection_close_sync(parts_->connection, nullptr, nullptr);
    g_object_unref(parts_->connection);
}

void TrayHost::startWatcher() {
    if (parts_->ownership != 0) return;
    parts_->ownership = g_bus_own_name_on_connection(
        parts_->connection, watcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Parts*>(data)->owned = true; },
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Parts*>(data)->owned = false; },
        parts_.get(), nullptr);
    // The name flags do not replace another owner, so if one exists the acquired callback does not
    // come and the wait runs out.
    if (!iterateUntil([this] { return parts_->owned; })) throw std::runtime_error("the watcher's name is taken");
}

void TrayHost::stopWatcher() {
    if (parts_->ownership == 0) return;
    g_bus_unown_name(parts_->ownership);
    parts_->ownership = 0;
    // Cleared by hand so that the next startWatcher waits for its own acquisition instead of
    // seeing the flag from the previous one.
    parts_->owned = false;
    // Asks the bus itself rather than trusting local state, since items see the name through the
    // bus.
    if (!iterateUntil([this] { return !hasOwner(watcherName); })) {
        throw std::runtime_error("the watcher's name stays taken");
    }
}

// Stopping the watcher does not clear this list, so registrations from before and after a restart
// stand one after the other.
const std::vector<std::string>& TrayHost::registrations() const { return parts_->registrations; }

const std::vector<std::string>& TrayHost::signals() const { return parts_->signals; }

bool TrayHost::hasOwner(const std::string& name) const {
    // The bus itself answers, so waiting here holds up nobody.
    GVariant* reply = g_dbus_connection_call_sync(parts_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (reply == nullptr) throw std::runtime_error("NameHasOwner: no answer");
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

TrayItemProperties TrayHost::properties(const std::string& service) {
    GVariant* reply = parts_->call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                                   g_variant_new("(s)", itemInterface), "(a{sv})");
    GVariant* all = g_variant_get_child_value(reply, 0);
    TrayItemProperties properties;
    properties.id = stringIn(all, "Id");
    properties.category = stringIn(all, "Category");
    properties.status = stringIn(all, "Status");
    properties.title = stringIn(all, "Title");
    properties.iconName = stringIn(all, "IconName");
    properties.iconThemePath = stringIn(all, "IconThemePath");
    properties.menu = stringIn(all, "Menu");
    // The lookup gives null when the item exports no pixmaps or another type, which leaves the
    // list empty.
    if (GVariant* pixmaps = g_variant_lookup_value(all, "IconPixmap", G_VARIANT_TYPE("a(iiay)"))) {
        for (gsize index = 0; index < g_variant_n_children(pixmaps); ++index) {
            TrayIconPixmap pixmap;
            GVariant* bytes = nullptr;
            g_variant_get_child(pixmaps, index, "(ii@ay)", &pixmap.width, &pixmap.height, &bytes);
            gsize length = 0;
            // The pointer belongs to the variant, so the bytes are copied before the unref. The
            // length is that of the array sent and is not compared with width times height.
            const auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &length, 1));
            pixmap.argb.assign(data, data + length);
            g_variant_unref(bytes);
            properties.iconPixmaps.push_back(std::move(pixmap));
        }
        g_variant_unref(pixmaps);
    }
    gboolean itemIsMenu = FALSE;
    if (g_variant_lookup(all, "ItemIsMenu", "b", &itemIsMenu)) properties.itemIsMenu = itemIsMenu;
    const gchar* toolTipTitle = nullptr;
    // The whole signature must match for the lookup to succeed. Null targets skip the icon name,
    // pictures and text, leaving only the title.
    if (g_variant_lookup(all, "ToolTip", "(&sa(iiay)&s&s)", nullptr, nullptr, &toolTipTitle, nullptr)) {
        properties.toolTipTitle = toolTipTitle;
    }
    g_variant_unref(all);
    g_variant_unref(reply);
    return properties;
}

std::string TrayHost::activate(const std::string& service, int x, int y) {
    try {
        g_variant_unref(parts_->call(service, "/StatusNotifierItem", itemInterface, "Activate",
                                     g_variant_new("(ii)", x, y), "()"));
        return {};
    } catch (const std::runtime_error& failure) {
        const std::string prefix = "Activate: ";
        const std::string what = failure.what();
        // No answer in time is not an answer from the item, so it stays an exception. Otherwise
        // the prefix is cut off: "Activate: org.freedesktop.DBus.Error.Failed" returns
        // "org.freedesktop.DBus.Error.Failed".
        if (what == prefix + "no answer") throw;
        return what.substr(prefix.size());
    }
}

TrayMenuLine TrayHost::menu(const std::string& service) {
    GVariant* reply = parts_->call(service, parts_->menuPath(service), menuInterface, "GetLayout",
                                   wholeLayout(),
                                   "(u(ia{sv}av))");
    unsigned revision = 0;
    return layoutIn(reply, revision);
}

bool TrayHost::aboutToShow(const std::string& service, int id) {
    GVariant* reply = parts_->call(service, parts_->menuPath(service), menuInterface, "AboutToShow",
                                   g_variant_new("(i)", id), "(b)");
    gboolean needUpdate = FALSE;
    g_variant_get(reply, "(b)", &needUpdate);
    g_variant_unref(reply);
    return needUpdate;
}

void TrayHost::event(const std::string& service, int id, const std::string& name) {
    GVariant* reply = parts_->call(service, parts_->menuPath(service), menuInterface, "Event",
                                   g_variant_new("(isvu)", id, name.c_str(), g_variant_new_int32(0), 0u), "()");
    g_variant_unref(reply);
}

// Only sends the request, since it is called from a signal callback; the layout arrives in a later
// iteration. Until then the held menu stays the old one.
void TrayHost::Parts::readHeldMenu() {
    // Answers come in the order of the calls: the last one read is the
    // newest layout.
    g_dbus_connection_call(
        connection, heldService.c_str(), heldPath.c_str(), menuInterface, "GetLayout",
        wholeLayout(), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // None once the host is gone (the call was cancelled).
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (reply == nullptr) return;
            auto* parts = static_cast<Parts*>(data);
            parts->held = layoutIn(reply, parts->heldRevision);
        },
        this);
}

void TrayHost::holdMenu(const std::string& service) {
    parts_->heldPath = parts_->menuPath(service);
    // Set before the layout is requested, so a LayoutUpdated that arrives during the wait already
    // starts another read. Path and service change with no iteration in between, so a callback
    // never sees a mixed pair.
    parts_->heldService = service;
    GVariant* reply = parts_->call(service, parts_->heldPath, menuInterface, "GetLayout",
                                   wholeLayout(),
                                   "(u(ia{sv}av))");
    parts_->held = layoutIn(reply, parts_->heldRevision);
}

// The reference stays valid as long as the host, but a reread replaces the contents whenever the
// context runs. Do not keep references to lines inside it across a wait.
const TrayMenuLine& TrayHost::heldMenu() const { return parts_->held; }
unsigned TrayHost::heldRevision() const { return parts_->heldRevision; }

}  // namespace testing_support
