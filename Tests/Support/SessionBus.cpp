/*
 * Runs D-Bus daemons for tests and holds the connections used to question them. A bus is started
 * from a configuration written into its own folder, and its address is known only once the daemon
 * prints it. The session variant first builds a home and points the environment at it, then starts
 * the daemon, so that the daemon inherits those values, and publishes the address last. At the end
 * the order turns round: GLib's shared connection is let go while the daemon still runs, and only
 * then is the daemon stopped.
 */
#include "Support/SessionBus.hpp"
#include "Support/EventDeadline.hpp"

#include <gio/gio.h>

#include <csignal>
#include <stdexcept>

namespace testing_support {

BusConnection::BusConnection(const std::string& address) {
    GError* error = nullptr;
    // The message bus flag makes GLib say Hello to the daemon and so receive a unique name;
    // without it the daemon would not route calls.
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ == nullptr) {
        // The text belongs to the error, so it is copied before the error is freed.
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot connect to the bus: " + message);
    }
}

BusConnection::~BusConnection() {
    // Closed explicitly, because dropping this reference alone leaves the connection open while
    // something else still holds one.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
}

GVariant* BusConnection::call(const char* service, const char* path, const char* interface, const char* method,
                              GVariant* parameters, const char* replyType) const {
    GError* error = nullptr;
    // Blocks for at most 10000 ms. A reply whose type differs from replyType counts as a failure
    // too, so callers can unpack the result without checking it. The caller owns the reply and
    // must unref it; floating parameters are consumed by the call.
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, service, path, interface, method, parameters, G_VARIANT_TYPE(replyType),
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
    if (reply == nullptr) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error(std::string(method) + ": " + message);
    }
    return reply;
}

PrivateBus::PrivateBus(const std::filesystem::path& folder, const std::string& type) {
    std::filesystem::create_directories(folder);
    // The standard configuration without its service folders.
    const auto configuration = folder / "bus.conf";
    writeFile(configuration,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>" + type + "</type>\n"
              "  <listen>unix:dir=" + folder.string() + "</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n"
              "    <allow own=\"*\"/>\n"
              "  </policy>\n"
              "</busconfig>\n");
    ProcessOptions options;
    options.discardErrors = true;  // "Failed to set fd limit", harmless
    daemon_ = std::make_unique<ChildProcess>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--config-file=" + configuration.string(), "--nofork", "--nopidfile",
                                 "--print-address"},
        options);
    // With unix:dir the daemon picks the socket's name itself, so this line is the only source of
    // the address. Waiting for it also means the daemon is already listening when clients connect.
    const auto address = daemon_->readLine(eventDeadline);
    if (!address || address->empty()) {
        daemon_->signal(SIGTERM);
        throw std::runtime_error("dbus-daemon did not start");
    }
    address_ = *address;
}

PrivateBus::~PrivateBus() {
    daemon_->signal(SIGTERM);
    daemon_->wait();
}

SessionBus::SessionBus() {
    const auto& home = folder_.path();
    for (const auto* folder : {".config", ".local/share", ".local/state", ".cache", "runtime"}) {
        std::filesystem::create_directories(home / folder);
    }
    // The XDG rules ask for a runtime folder that only its owner can enter.
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    const std::vector<std::pair<std::string, std::filesystem::path>> places{
        {"HOME", home},
        {"XDG_CONFIG_HOME", home / ".config"},
        {"XDG_DATA_HOME", home / ".local/share"},
        {"XDG_STATE_HOME", home / ".local/state"},
        {"XDG_CACHE_HOME", home / ".cache"},
        {"XDG_RUNTIME_DIR", home / "runtime"},
    };
    for (const auto& [name, place] : places) {
        environment_.push_back(std::make_unique<ScopedEnvironment>(name, place.string()));
    }

    bus_ = std::make_unique<PrivateBus>(home / "bus", "session");
    environment_.push_back(std::make_unique<ScopedEnvironment>("DBUS_SESSION_BUS_ADDRESS", bus_->address()));
}

SessionBus::~SessionBus() {
    // GLib's shared connection to the session bus ends the process when its
    // bus goes: it is let go first. What is left to do on the default main
    // context is done, so that work pending there drops its hold on the
    // connection, and the next bus gets a connection of its own.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // This may open a new connection if none is left, which needs the daemon still running; when
    // it fails there is nothing to let go.
    if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(shared, FALSE);
        g_dbus_connection_close_sync(shared, nullptr, nullptr);
        g_object_unref(shared);
    }
    // Closing can queue further callbacks on the default context, so they are run before the
    // daemon stops.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    bus_.reset();
}

}  // namespace testing_support
