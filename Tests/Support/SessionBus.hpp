#pragma once

#include "Support/TestSupport.hpp"

#include <memory>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace testing_support {

// A connection of its own to the bus at the address, apart from the
// process's shared one, for a helper's questions; closed at the end.
class BusConnection {
public:
    explicit BusConnection(const std::string& address);  // throws when it cannot connect
    ~BusConnection();
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    GDBusConnection* get() const { return bus_; }

    // The call's answer (no service is started for it); throws when there
    // is none.
    GVariant* call(const char* service, const char* path, const char* interface, const char* method,
                   GVariant* parameters, const char* replyType) const;

private:
    GDBusConnection* bus_;
};

// A dbus-daemon of its own ("session" or "system" in its configuration),
// listening in the folder, for the life of the object. It knows no
// services and lets every peer own any name, so stand-ins can take the
// names of system services (logind, say).
class PrivateBus {
public:
    PrivateBus(const std::filesystem::path& folder, const std::string& type);  // throws when it does not start
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
};

// A private D-Bus session bus for the life of the object, in a private home:
// HOME and the XDG folders point into a temporary folder, set before the bus
// starts (services the bus starts take its environment), and
// DBUS_SESSION_BUS_ADDRESS names the bus. The bus knows no services, so no
// real one (a notification server, say) is ever started on a call.
class SessionBus {
public:
    SessionBus();  // throws when the bus does not start
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    const std::string& address() const { return bus_->address(); }
    const std::filesystem::path& home() const { return folder_.path(); }

private:
    TemporaryFolder folder_;
    std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
    std::unique_ptr<PrivateBus> bus_;
};

}  // namespace testing_support
