#pragma once

#include <exception>

namespace relayo {

// The work was given up before it ended: a request cancelled before its
// answer came.
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "The work was cancelled."; }
};

}  // namespace relayo
