#include "Support/PrivateKeyring.hpp"
#include "Support/EventDeadline.hpp"

#include <gio/gio.h>

#include <csignal>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace {

constexpr const char* secretServiceName = "org.freedesktop.secrets";
constexpr const char* loginCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* secretTool = "/usr/bin/secret-tool";
// libsecret's name for the items it stores with our schema.
constexpr const char* pairingSchemaName = "co.pelmora.relayo.Pairing";
constexpr const char* password = "test keyring password";

}  // namespace

// The helper's own connection to the bus, apart from the process's shared
// one that the code under test uses.
struct PrivateKeyring::Connection : BusConnection {
    using BusConnection::BusConnection;

    GVariant* callService(const char* interface, const char* method, GVariant* parameters,
                          const char* replyType) const {
        return call(secretServiceName, "/org/freedesktop/secrets", interface, method, parameters, replyType);
    }

    // Waits, on a main context of its own, until the name has an owner.
    bool waitForOwner(const char* name, std::chrono::milliseconds timeout) const {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        bool owned = false;
        bool timedOut = false;
        const guint watch = g_bus_watch_name_on_connection(
            get(), name, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer owned) { *static_cast<bool*>(owned) = true; },
            nullptr, &owned, nullptr);
        GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
        g_source_set_callback(
            timer,
            [](gpointer timedOut) {
                *static_cast<bool*>(timedOut) = true;
                return G_SOURCE_REMOVE;
            },
            &timedOut, nullptr);
        g_source_attach(timer, context);
        while (!owned && !timedOut) g_main_context_iteration(context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        g_bus_unwatch_name(watch);
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        return owned;
    }
};

PrivateKeyring::PrivateKeyring() {
    connection_ = std::make_unique<Connection>(bus_.address());
    // The daemon takes the private home and bus from this process's
    // environment. Given a password on its standard input it creates the
    // login collection, makes it the default one and unlocks it; with an
    // empty one it creates no collection at all.
    ProcessOptions options;
    options.discardErrors = true;  // it complains of the missing session manager
    daemon_ = std::make_unique<ChildProcess>(
        "/usr/bin/gnome-keyring-daemon",
        std::vector<std::string>{"--foreground", "--unlock", "--components=secrets"}, options);
    daemon_->write(password);
    daemon_->closeInput();
    if (!connection_->waitForOwner(secretServiceName, eventDeadline)) {
        daemon_->signal(SIGTERM);
        daemon_->wait();
        throw std::runtime_error("gnome-keyring-daemon did not take the Secret Service's name");
    }
}

PrivateKeyring& PrivateKeyring::forThisProgram() {
    static PrivateKeyring keyring;
    return keyring;
}

PrivateKeyring::~PrivateKeyring() {
    connection_.reset();
    daemon_->signal(SIGTERM);
    daemon_->wait();
}

void PrivateKeyring::lock() {
    GVariantBuilder collections;
    g_variant_builder_init(&collections, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&collections, "o", loginCollection);
    GVariant* reply = connection_->callService("org.freedesktop.Secret.Service", "Lock",
                                               g_variant_new("(ao)", &collections), "(aoo)");
    GVariantIter* locked = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(reply, "(ao&o)", &locked, &prompt);
    const bool done = g_variant_iter_n_children(locked) == 1 && std::string(prompt) == "/";
    g_variant_iter_free(locked);
    g_variant_unref(reply);
    if (!done) throw std::runtime_error("the login collection was not locked");
}

void PrivateKeyring::unlock() {
    // gnome-keyring's own way to unlock without a prompt: the password
    // handed over in a session without encryption.
    GVariant* opened = connection_->callService("org.freedesktop.Secret.Service", "OpenSession",
                                                g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    const std::string sessionPath = session;
    g_variant_unref(output);
    g_variant_unref(opened);

    GVariant* parameters = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
    GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1);
    GVariant* unlocked = connection_->callService(
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o(o@ay@ays))", loginCollection, sessionPath.c_str(), parameters, value, "text/plain"), "()");
    g_variant_unref(unlocked);
}

void PrivateKeyring::plant(const std::string& service, const std::string& account, const std::string& secret) {
    const auto stored = runProcess(secretTool,
                                   {"store", "--label=planted", "xdg:schema", pairingSchemaName, "service", service,
                                    "account", account},
                                   secret);
    if (stored.status != 0) throw std::runtime_error("secret-tool store failed: " + stored.errors);
}

std::optional<std::string> PrivateKeyring::secret(const std::string& service, const std::string& account) {
    const auto found = runProcess(secretTool, {"lookup", "service", service, "account", account}, "");
    if (found.status != 0) return std::nullopt;
    return found.output;
}

std::vector<PrivateKeyring::Item> PrivateKeyring::items(const std::string& service, const std::string& account) {
    // Each item is listed as a "[path]" line and "name = value" lines on
    // standard output (its attributes go to standard error).
    const auto found = runProcess(secretTool, {"search", "--all", "service", service, "account", account}, "");
    std::vector<Item> items;
    std::istringstream lines(found.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("[")) {
            items.emplace_back();
        } else if (!items.empty()) {
            const auto equals = line.find(" = ");
            if (equals == std::string::npos) continue;
            const auto name = line.substr(0, equals);
            const auto value = line.substr(equals + 3);
            if (name == "label") items.back().label = value;
            if (name == "secret") items.back().secret = value;
            if (name == "schema") items.back().schema = value;
        }
    }
    return items;
}

}  // namespace testing_support
