#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A moment on the wall clock: what the system records and compares with
// recorded times.
using Date = std::chrono::system_clock::time_point;

// The wall clock, injected wherever the current time is needed.
using Clock = std::function<Date()>;

Clock systemClock();

// A moment on a clock that never jumps with the wall clock: deadlines for
// waiting are measured on it.
using MonotonicTime = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicTime()>;

MonotonicClock steadyClock();

// The date in UTC to the whole second, as 2025-06-18T09:30:00Z.
std::string iso8601(Date date);

// Reads the form written by iso8601; an offset such as +02:00 in place of Z
// is accepted too. Anything else gives nothing.
std::optional<Date> parseISO8601(std::string_view text);

}  // namespace platform
