#pragma once

#include "Support/TestSupport.hpp"

#include <memory>
#include <string>
#include <vector>

namespace testing_support {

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
