/*
 * Reads a retry-after header as seconds and adds such a wait to a moment. Values too large to hold
 * saturate at infinity or at the last Date instead of overflowing.
 */
#include "RelayoCore/API/RetryAfter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace relayo {

std::optional<double> retryAfterSeconds(std::string_view headerText) {
    const bool digitsOnly =
        !headerText.empty() && std::ranges::all_of(headerText, [](char c) { return c >= '0' && c <= '9'; });
    if (!digitsOnly) {
        return std::nullopt;
    }
    double seconds = 0;
    const auto read = std::from_chars(headerText.data(), headerText.data() + headerText.size(), seconds);
    // Only digits get this far, so the sole error left is a count beyond a double's range, such as
    // 1 followed by 400 zeros.
    if (read.ec == std::errc::result_out_of_range) {
        return std::numeric_limits<double>::infinity();
    }
    return seconds;
}

platform::Date afterWaiting(platform::Date from, double seconds) {
    // Written as a negation so that NaN, for which every comparison is false, also returns `from`.
    if (!(seconds > 0)) {
        return from;
    }
    using Microseconds = platform::Date::duration;
    // Compared as a double first: no wait beyond 2^63 microseconds fits a
    // 64-bit count, and converting one that does not fit is undefined.
    const double microseconds = seconds * 1e6;
    if (!(microseconds < 0x1p63)) {
        return platform::Date::max();
    }
    std::int64_t end = 0;
    // The wait fits by itself, but its sum with `from` may not.
    if (__builtin_add_overflow(from.time_since_epoch().count(), static_cast<std::int64_t>(microseconds), &end)) {
        return platform::Date::max();
    }
    return platform::Date{Microseconds{end}};
}

}  // namespace relayo
