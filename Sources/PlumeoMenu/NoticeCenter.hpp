#pragma once

#include "PlumeoMenu/Notice.hpp"

#include <glib.h>

#include <string>

namespace plumeo {

// Delivers notices to the person: as desktop notifications (libnotify),
// always from the main context, so `show` may be called from any thread and
// returns at once. Outside an app bundle, and whenever a notification cannot
// be shown (no notification server, no session bus), the notice becomes
// one line of the system log instead.
class NoticeCenter {
public:
    // `context` is the main context the notifications are sent from.
    NoticeCenter(std::string appName, bool isAppBundle, GMainContext* context);

    void show(const Notice& notice) const;

private:
    void deliver(const Notice& notice) const;

    std::string appName_;
    bool isAppBundle_;
    GMainContext* context_;
};

}  // namespace plumeo
