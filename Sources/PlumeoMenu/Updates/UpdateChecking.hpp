#pragma once

namespace plumeo {

// What the menu asks of the update checker.
class UpdateChecking {
public:
    virtual ~UpdateChecking() = default;
    // Whether a check can start now.
    virtual bool canCheckForUpdates() const = 0;
    // A check the person started, with its own windows.
    virtual void checkForUpdates() = 0;
};

}  // namespace plumeo
