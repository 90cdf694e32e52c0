#pragma once

#include <string>

namespace plumeo {

// The menu-bar app's one kind of message to the person: shown as a
// notification, or written to the system log when notifications are off.
struct Notice {
    std::string title;
    std::string body;

    bool operator==(const Notice&) const = default;
};

}  // namespace plumeo
