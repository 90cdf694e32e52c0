#pragma once

#include "Platform/Clock.hpp"
#include "Platform/OwnedDescriptor.hpp"
#include "PlumeoCore/PrintTools/NoAsk.hpp"
#include "RelayoCore/InstanceLock.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace plumeo {

// The menu-bar app's hold on the no-ask rule. Making one takes the app's
// exclusive lock and keeps it for the switch's whole life: while it is held
// the print programs honour the state file and may write it. Only the
// switch deletes the state. A second copy of the app gets no switch.
class NoAskSwitch {
public:
    // Tells the owner of the switch that entries of the shared folder were
    // added, removed or moved. It owns an inotify descriptor, which the
    // owner watches on its main loop; `handle` reads what came and calls the
    // handler once, on the owner's thread. Releasing it closes the
    // descriptor.
    class Watch {
    public:
        Watch(platform::OwnedDescriptor descriptor, std::function<void()> handler);
        int descriptor() const { return descriptor_.get(); }
        // Reads the pending events; calls the handler when there were any.
        void handle();

    private:
        platform::OwnedDescriptor descriptor_;
        std::function<void()> handler_;
    };

    // How the switch waits between tries of the lock (10 ms); tests pass
    // one that does not sleep.
    using Pause = std::function<void()>;

    // The switch, or nothing when another copy of the app holds the lock
    // (nothing is deleted then) or the lock cannot be taken in 100 tries.
    // A state left from an earlier run is deleted first.
    static std::unique_ptr<NoAskSwitch> make(NoAsk files, const Pause& pause = {});

    // The written state when it is on at the time.
    std::optional<NoAsk::State> state(platform::Date at) const;
    // Writes a new state; throws what NoAsk::write throws.
    void turnOn(const std::string& queue, platform::Date at) const;
    // Deletes the state when its period is over at the time (or begins
    // later); an unreadable state stays. Never fails.
    void removeIfOver(platform::Date at) const;
    // Deletes the state; a missing one is fine. Throws std::system_error.
    void turnOff() const;
    // A watch on the shared folder; nothing when it cannot be watched (the
    // folder does not exist yet, say).
    std::unique_ptr<Watch> whenChanged(std::function<void()> handler) const;

    const NoAsk files;

private:
    NoAskSwitch(NoAsk files, std::unique_ptr<relayo::InstanceLock> lock);
    std::unique_ptr<relayo::InstanceLock> lock_;
};

}  // namespace plumeo
