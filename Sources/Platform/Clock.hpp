#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A moment on the wall clock, to the microsecond: what the system records
// and compares with recorded times. Whole microseconds in 64 bits reach
// about 292,000 years either side of 1970, so every date the system reads
// from its files (years 0000 to 9999) and every span added to one fits
// with room to spare; nanoseconds would end in the year 2262.
using Date = std::chrono::sys_time<std::chrono::microseconds>;

// The wall clock, injected wherever the current time is needed.
using Clock = std::function<Date()>;

// The system's wall clock, floored to the microsecond.
Clock systemClock();

// A moment on a clock that never jumps with the wall clock: deadlines for
// waiting are measured on it.
using MonotonicTime = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicTime()>;

MonotonicClock steadyClock();

// A file's time stamp as the file system keeps it: whole seconds since 1970
// (any 64-bit count: some file systems take times far beyond what a Date
// holds) and the nanoseconds within that second. Ordered by time.
struct FileTime {
    std::chrono::sys_seconds seconds;
    std::chrono::nanoseconds withinSecond{0};  // 0 to 999,999,999

    static FileTime of(const timespec& stamp);

    friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// The date in UTC to the whole second, as 2025-06-18T09:30:00Z. Years
// 0000 to 9999 have four digits; years beyond take the expanded form of
// ISO 8601 with their sign, as +10000-01-01T00:00:00Z or
// -0001-12-31T23:59:59Z.
std::string iso8601(Date date);
// The same for a file's time, whatever its seconds.
std::string iso8601(FileTime time);

// Reads the form that iso8601 writes for the years 0000 to 9999; an offset
// such as +02:00 in place of Z is accepted too. Anything else (a year of
// more than four digits, a field out of range) gives nothing.
std::optional<Date> parseISO8601(std::string_view text);

}  // namespace platform
