#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// What a program asked the notification server to show.
struct PostedNotification {
    std::string appName;
    std::string summary;
    std::string body;

    bool operator==(const PostedNotification&) const = default;
};

// A desktop's notification server (org.freedesktop.Notifications) on the
// session bus at the address, for the life of the object. It answers on a
// thread of its own, with its own main context and its own connection to
// the bus: a caller may wait for it synchronously, so a server on its
// own context could never answer. It records every Notify call, and wakes
// GLib's default main context when one comes, so that iterateUntil sees it
// at once.
class NotificationServer {
public:
    // Whether the server answers calls, or keeps every caller waiting (as a
    // hung desktop shell does, whose name stays on the bus).
    enum class Answering { always, never };

    // The server tells callers it has these capabilities ("body-markup",
    // say); the constructor returns once the server's name is taken, and
    // throws when it cannot be.
    NotificationServer(const std::string& busAddress, std::vector<std::string> capabilities,
                       Answering answering = Answering::always);
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    // The notifications asked for so far, in order.
    std::vector<PostedNotification> notifications() const;
    // How many calls of any kind the server has left unanswered so far.
    std::size_t unanswered() const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace testing_support
