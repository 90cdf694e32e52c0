/*
 * Keeps sleeping tasks in a map ordered by deadline, then by order of sleeping, and wakes them as
 * advance moves the boot time.
 */
#include "RelayoCore/Runtime/FakeClock.hpp"

namespace relayo {

class FakeClock::Sleep final : public ClockSleep {
public:
    Sleep(FakeClock& clock, BootTime until) : clock_(clock), key_(until, clock.sleepsBegun_++) {}

    void end() { wake(); }

private:
    void watch() override {
        if (key_.first <= clock_.now()) {
            wake();
        } else {
            clock_.sleepers_.emplace(key_, this);
        }
    }
    void unwatch() override { clock_.sleepers_.erase(key_); }

    FakeClock& clock_;
    Key key_;
};

Task<> FakeClock::sleep(BootTime until) {
    Sleep sleep(*this, until);
    co_await sleep;
}

void FakeClock::advance(BootClock::duration by) {
    boot_ += by;
    // Each sleep leaves the map before it is woken, and the loop looks up the first one afresh, so
    // no iterator is held across end().
    while (!sleepers_.empty() && sleepers_.begin()->first.first <= boot_) {
        Sleep* due = sleepers_.begin()->second;
        sleepers_.erase(sleepers_.begin());
        due->end();
    }
}

}  // namespace relayo
