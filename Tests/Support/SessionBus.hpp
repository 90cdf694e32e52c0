#pragma once

#include "Support/TestSupport.hpp"

#include <memory>
#include <string>
#include <vector>

namespace testing_support {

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

    const std::string& address() const { return address_; }
    const std::filesystem::path& home() const { return folder_.path(); }

private:
    TemporaryFolder folder_;
    std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
};

}  // namespace testing_support
