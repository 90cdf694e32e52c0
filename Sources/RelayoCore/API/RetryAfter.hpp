#pragma once

#include <optional>
#include <string_view>

#include "Platform/Clock.hpp"

namespace relayo {

// The seconds of a "retry-after" header: only a plain count of seconds in
// decimal digits reads, the whole text and nothing else (no sign, point,
// exponent, spaces or date). A count too large for a double reads as
// infinitely many seconds.
std::optional<double> retryAfterSeconds(std::string_view headerText);

// The moment the given seconds after `from`; a wait that reaches past the
// last moment a Date can hold ends at that last moment. No wait (zero,
// negative or not a number) ends at `from`.
platform::Date afterWaiting(platform::Date from, double seconds);

}  // namespace relayo
