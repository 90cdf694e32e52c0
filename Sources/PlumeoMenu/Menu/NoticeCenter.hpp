#pragma once

#include "PlumeoMenu/Menu/Notice.hpp"

#include <gio/gio.h>

#include <chrono>
#include <string>

namespace plumeo {

// Delivers notices to the person: as desktop notifications
// (org.freedesktop.Notifications on the session bus), always sent from the
// main context, so `show` may be called from any thread and returns at once.
// The server is asked without waiting for it: one that owns the name but
// never answers holds up nothing, and after `timeLimit` counts as missing.
// Outside an app bundle, and whenever a notification cannot be shown (no
// notification server, no session bus, an error, no answer in time), the
// notice becomes one line of the system log instead.
class NoticeCenter {
public:
    static constexpr std::chrono::milliseconds standardTimeLimit{5000};

    // `context` is the main context the notifications are sent from.
    NoticeCenter(std::string appName, bool isAppBundle, GMainContext* context,
                 std::chrono::milliseconds timeLimit = standardTimeLimit);
    // Answers that come later are dropped, and write nothing.
    ~NoticeCenter();
    NoticeCenter(const NoticeCenter&) = delete;
    NoticeCenter& operator=(const NoticeCenter&) = delete;

    void show(const Notice& notice) const;

private:
    std::string appName_;
    bool isAppBundle_;
    GMainContext* context_;
    std::chrono::milliseconds timeLimit_;
    GCancellable* cancellable_;
};

}  // namespace plumeo
