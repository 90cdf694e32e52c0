/*
 * Supplies the clocks and converts moments to and from ISO 8601 text in UTC. Both writers reduce
 * their moment to whole seconds since 1970 and share one calendar calculation in 64-bit integers.
 * The reader takes the fixed positions of the text apart, checks each field, and uses the standard
 * library's calendar, since four-digit years lie within its range.
 */
#include "Platform/Clock.hpp"

#include <cstdio>
#include <ctime>

namespace platform {

Clock systemClock() {
    // Floor rounds towards the past on both sides of 1970, where a plain cast would round earlier
    // moments forward.
    return [] { return std::chrono::floor<Date::duration>(std::chrono::system_clock::now()); };
}

MonotonicClock steadyClock() {
    return [] { return std::chrono::steady_clock::now(); };
}

FileTime FileTime::of(const timespec& stamp) {
    return FileTime{std::chrono::sys_seconds{std::chrono::seconds{stamp.tv_sec}},
                    std::chrono::nanoseconds{stamp.tv_nsec}};
}

namespace {

// The UTC calendar date and time of any count of seconds since 1970, in the
// proleptic Gregorian calendar. Worked out in 64-bit integers (the days
// from civil algorithm of H. Hinnant, run backwards), since the standard
// library's calendar ends at the year 32767 and the C library's at the
// range of an int.
struct CivilTime {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

CivilTime civilTime(std::int64_t secondsSince1970) {
    std::int64_t days = secondsSince1970 / 86400;
    std::int64_t secondOfDay = secondsSince1970 % 86400;
    // Division rounds towards zero, so a moment before 1970 leaves a negative remainder. For -1,
    // day 0 and second -1 become day -1 and second 86399, which is 1969-12-31T23:59:59.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    // Eras of 400 years counted from 0000-03-01, so that a leap day falls
    // at the end of its year.
    const std::int64_t fromMarch = days + 719'468;
    // The subtraction makes the division round down for negative days: day -1 belongs to era -1,
    // not era 0.
    const std::int64_t era = (fromMarch >= 0 ? fromMarch : fromMarch - 146'096) / 146'097;
    const std::int64_t dayOfEra = fromMarch - era * 146'097;  // 0 to 146,096
    // Takes out the leap days before dividing by 365. Day 1460 is the leap day that ends year 3:
    // (1460 - 1) / 365 is 3, where 1460 / 365 would already give 4.
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1'460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;  // 0 to 399
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);  // 0 to 365
    // From March on, five months in a row have 153 days, which this line and the day below rely
    // on. Day 31 gives 157 / 153 = 1, April, and then 31 - 31 + 1 = 1, the first of the month.
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;  // 0 to 11
    const auto month = static_cast<unsigned>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    // January and February close the year counted from March, so they belong to the next calendar
    // year.
    return CivilTime{
        era * 400 + yearOfEra + (month <= 2 ? 1 : 0),
        month,
        static_cast<unsigned>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1),
        static_cast<unsigned>(secondOfDay / 3600),
        static_cast<unsigned>(secondOfDay / 60 % 60),
        static_cast<unsigned>(secondOfDay % 60),
    };
}

std::string iso8601(std::int64_t secondsSince1970) {
    const CivilTime time = civilTime(secondsSince1970);
    std::string text = time.year < 0 ? "-" : time.year > 9999 ? "+" : "";
    // The sign is already in the text, so the padding to four digits counts the digits alone.
    const std::string digits = std::to_string(time.year < 0 ? -time.year : time.year);
    if (digits.size() < 4) text.append(4 - digits.size(), '0');
    text += digits;
    char rest[32];
    std::snprintf(rest, sizeof rest, "-%02u-%02uT%02u:%02u:%02uZ", time.month, time.day, time.hour, time.minute,
                  time.second);
    return text + rest;
}

}  // namespace

std::string iso8601(Date date) {
    // Half a second before 1970 becomes second -1, not 0, so the text never names a later second
    // than the date.
    return iso8601(std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count());
}

std::string iso8601(FileTime time) { return iso8601(time.seconds.time_since_epoch().count()); }

namespace {

// Takes ASCII digits only, so a sign or a space fails. After a failure the value may hold the
// digits read so far.
bool readDigits(std::string_view text, size_t at, size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t index = at; index < at + count; ++index) {
        const char digit = text[index];
        if (digit < '0' || digit > '9') return false;
        value = value * 10 + (digit - '0');
    }
    return true;
}

}  // namespace

std::optional<Date> parseISO8601(std::string_view text) {
    int year, month, day, hour, minute, second;
    // The shortest accepted text, ending in Z, has 20 characters. This check also keeps the fixed
    // positions below within the text.
    if (text.size() < 20) return std::nullopt;
    if (!readDigits(text, 0, 4, year) || text[4] != '-' || !readDigits(text, 5, 2, month) ||
        text[7] != '-' || !readDigits(text, 8, 2, day) || text[10] != 'T' ||
        !readDigits(text, 11, 2, hour) || text[13] != ':' || !readDigits(text, 14, 2, minute) ||
        text[16] != ':' || !readDigits(text, 17, 2, second)) {
        return std::nullopt;
    }
    int offsetSeconds = 0;
    const std::string_view zone = text.substr(19);
    if (zone == "Z") {
        offsetSeconds = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int offsetHours, offsetMinutes;
        if (!readDigits(zone, 1, 2, offsetHours) || !readDigits(zone, 4, 2, offsetMinutes) ||
            offsetHours > 23 || offsetMinutes > 59) {
            return std::nullopt;
        }
        // The offset is how far local time is ahead of UTC and is subtracted at the end:
        // 09:30:00+02:00 becomes 07:30:00Z.
        offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds and carries over, so 23:59:60 becomes midnight of
    // the next day.
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    // Refuses days that the month does not have, such as 30 February; only the lower bound was
    // checked above.
    if (!date.ok()) return std::nullopt;
    const auto midnight = std::chrono::sys_days{date};
    return Date{midnight} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
           std::chrono::seconds{second} - std::chrono::seconds{offsetSeconds};
}

}  // namespace platform
