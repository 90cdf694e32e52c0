#pragma once

#include "RelayoCore/Runtime/Clock.hpp"

#include <cstdint>
#include <map>
#include <utility>

namespace relayo {

// A clock for tests: time stands still until the test moves it, boot and
// wall time together. Used on the context of the tasks that sleep on it.
class FakeClock final : public Clock {
public:
    explicit FakeClock(platform::Date wall = platform::Date(std::chrono::seconds(1'750'000'000)),
                       BootTime boot = BootTime(std::chrono::hours(1)))
        : start_(boot), boot_(boot), wallAtStart_(wall) {}
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    BootTime now() const override { return boot_; }
    platform::Date wall() const override {
        return wallAtStart_ + std::chrono::floor<platform::Date::duration>(boot_ - start_);
    }
    Task<> sleep(BootTime until) override;

    // Moves time on; each sleep whose deadline has come is ended, its task
    // resumed on a later turn of its context, earliest deadline first.
    void advance(BootClock::duration by);

    // Sleeps not yet ended.
    std::size_t sleepers() const { return sleepers_.size(); }

private:
    class Sleep;
    using Key = std::pair<BootTime, std::uint64_t>;  // the deadline, then the order of sleeping

    BootTime start_;
    BootTime boot_;
    platform::Date wallAtStart_;
    std::uint64_t sleepsBegun_ = 0;
    std::map<Key, Sleep*> sleepers_;
};

}  // namespace relayo
