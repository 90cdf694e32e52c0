#pragma once

#include "Support/SessionBus.hpp"
#include "Support/TestSupport.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A Secret Service of its own for the life of the object: gnome-keyring's
// secrets component on a private session bus (SessionBus: a private home,
// DBUS_SESSION_BUS_ADDRESS set), started with a password so that its login
// collection exists, is the default one and is unlocked. The constructor
// starts once the service's name has an owner, and throws when it does
// not get one.
//
// There is one for the whole test program, started when first asked for:
// GLib keeps the process's connection to the session bus alive for as long
// as libsecret holds on to what it has looked up, so a second bus in the
// same process would never be reached. Tests keep apart by service names.
class PrivateKeyring {
public:
    static PrivateKeyring& forThisProgram();

    // The address of its bus, for programs started to use it.
    const std::string& busAddress() const { return bus_.address(); }

    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // Locks the login collection, as the desktop does after a while or at
    // suspend; no prompt can unlock it, as there is no display.
    void lock();
    // Unlocks it again with its password, as logging in does.
    void unlock();

    // Stores the bytes as the secret of an item with the service and account
    // (and the schema name that libsecret writes on the items it stores),
    // through secret-tool; throws when it cannot.
    void plant(const std::string& service, const std::string& account, const std::string& secret);

    // The secret of the item with the service and account, as secret-tool
    // reads it; nothing when there is no such item.
    std::optional<std::string> secret(const std::string& service, const std::string& account);

    // One item as `secret-tool search --all` lists it.
    struct Item {
        std::string label;
        std::string secret;  // as listed: one line
        std::string schema;
    };
    // Every item with the service and account, whoever wrote it.
    std::vector<Item> items(const std::string& service, const std::string& account);

private:
    PrivateKeyring();

    struct Connection;

    SessionBus bus_;
    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace testing_support
