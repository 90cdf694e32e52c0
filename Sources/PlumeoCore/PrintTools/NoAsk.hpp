#pragma once

#include "Platform/Clock.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace plumeo {

// The no-ask rule: for 15 minutes, prints to one printer go out without a
// question, but only while the menu-bar app runs (it holds an exclusive
// flock on its lock file for its whole life). The state is one small JSON
// file that both programs read afresh at every question; nothing is kept
// in memory and no descriptor stays open between calls.
struct NoAsk {
    // One no-ask period.
    struct State {
        std::string queue;  // the CUPS queue of the printer
        platform::Date turnedOn;

        // From turnedOn inclusive to turnedOn + length exclusive; a
        // turnedOn later than the time (the clock was set back) is off.
        bool isOn(platform::Date at) const;

        friend bool operator==(const State&, const State&) = default;
    };

    std::filesystem::path state;           // the state file
    std::filesystem::path menuBarAppLock;  // the menu-bar app's lock file

    // The files in the shared folder, as both programs use them.
    static NoAsk standard();
    // Paths that can never be opened: never on, and every write fails.
    static NoAsk off();

    // The length of one period.
    static constexpr std::chrono::seconds length{900};

    // The state in the file; nothing when the file is missing, a link, not
    // a regular file, larger than 4,096 bytes, unreadable or not a state.
    std::optional<State> written() const;
    // The written state when it is on at that time.
    std::optional<State> written(platform::Date at) const;

    // The queue that no-ask is on for at that time, while the menu-bar app
    // runs; nothing otherwise.
    std::optional<std::string> queue(platform::Date at) const;

    // Whether the menu-bar app holds its lock: a shared, non-blocking flock
    // on its lock file is refused with EWOULDBLOCK. The shared lock, when
    // granted, is released at once.
    bool menuBarAppIsRunning() const;

    // Writes a new state turned on at the time floored to whole seconds,
    // creating the folder (0700) when missing, and replacing the file in one
    // step. Throws std::system_error with the error of the step that failed.
    void write(const std::string& queue, platform::Date turnedOn) const;

private:
    // The file opened for reading without following a final link and
    // without blocking, when it is a regular file; the caller closes it.
    static std::optional<int> openFile(const std::filesystem::path& file);
};

}  // namespace plumeo
