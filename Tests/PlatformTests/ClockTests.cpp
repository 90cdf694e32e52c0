/*
 * Checks how dates and file times become ISO 8601 text, how such text is read back, how file times
 * are ordered, and what the system clock returns. Dates count microseconds, while file times hold
 * 64-bit seconds with nanoseconds beside them, so the two are tried at different limits. Expected
 * texts are mostly written out; for a long sweep of years they come from a second calculation with
 * the standard library's calendar.
 */
#include "Platform/Clock.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <type_traits>

using platform::Date;
using platform::FileTime;
using platform::iso8601;
using platform::parseISO8601;
using testing_support::at;

namespace {

using std::chrono::days;
using std::chrono::seconds;

// The nanoseconds count forward from the second, also before 1970: -1 with 500'000'000 is half a
// second before the epoch, not one and a half.
FileTime fileTime(std::int64_t secondsSince1970, long nanoseconds = 0) {
    return FileTime{std::chrono::sys_seconds(seconds(secondsSince1970)), std::chrono::nanoseconds(nanoseconds)};
}

// The same text worked out through the standard library's calendar, which
// reaches the years -32767 to 32767.
std::string throughTheStandardCalendar(std::int64_t secondsSince1970) {
    const std::chrono::sys_seconds time{seconds(secondsSince1970)};
    // Rounds towards the earlier day, so the time of day is never negative: second -1 falls on day
    // -1 with 86'399 seconds left, which is 23:59:59.
    const auto day = std::chrono::floor<days>(time);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{time - day};
    const int year = static_cast<int>(date.year());
    char text[64];
    // The sign is written apart from the digits, so that padding applies to the year alone: -1
    // gives "-0001", 2025 gives "2025" and 10000 gives "+10000".
    std::snprintf(text, sizeof text, "%s%04d-%02u-%02uT%02d:%02d:%02dZ",
                  year < 0 ? "-" : year > 9999 ? "+" : "", year < 0 ? -year : year,
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

}  // namespace

TEST(ISO8601, WritesAndReadsTheWireForm) {
    const auto date = at("2025-06-18T09:30:00Z");
    EXPECT_EQ(platform::iso8601(date), "2025-06-18T09:30:00Z");
    // Fractions are cut off, not rounded: 999 milliseconds do not make it 09:30:01.
    EXPECT_EQ(platform::iso8601(date + std::chrono::milliseconds(999)), "2025-06-18T09:30:00Z");
    // The offset is subtracted to reach UTC: 11:30 at +02:00 is 09:30.
    EXPECT_EQ(platform::parseISO8601("2025-06-18T11:30:00+02:00"), date);
    for (const char* bad : {"2025-06-18", "2025-06-18T09:30:00", "2025-13-18T09:30:00Z", "2025-02-30T09:30:00Z",
                            "2025-06-18T09:30:00Zx", "2025-06-18 09:30:00Z"}) {
        EXPECT_EQ(platform::parseISO8601(bad), std::nullopt) << bad;
    }
}

TEST(ISO8601, ReadsBackEveryFourDigitYearItWrites) {
    // The dates in 1677 and 2262 lie just outside what 64-bit nanoseconds since 1970 can hold, so
    // a conversion that passed through nanoseconds would overflow on them.
    for (const char* text : {"0000-01-01T00:00:00Z", "0000-02-29T12:00:00Z", "1677-09-21T00:12:43Z",
                             "1969-12-31T23:59:59Z", "1970-01-01T00:00:00Z", "2262-04-11T23:47:17Z",
                             "2300-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
        const auto date = parseISO8601(text);
        ASSERT_TRUE(date.has_value()) << text;
        EXPECT_EQ(iso8601(*date), text);
    }
    EXPECT_EQ(at("1970-01-01T00:00:00Z").time_since_epoch(), seconds(0));
    EXPECT_EQ(at("0000-01-01T00:00:00Z").time_since_epoch(), seconds(-62'167'219'200));
    EXPECT_EQ(at("9999-12-31T23:59:59Z").time_since_epoch(), seconds(253'402'300'799));
}

TEST(ISO8601, DatesAtTheEdgesLeaveRoomForArithmetic) {
    // An offset can carry a date just past the four-digit years; a span of
    // days added to either edge still fits, and is written in the expanded
    // form with its sign.
    EXPECT_EQ(iso8601(*parseISO8601("0000-01-01T00:30:00+01:00")), "-0001-12-31T23:30:00Z");
    // A minute behind UTC means a minute is added: 23:59:59 becomes 00:00:59 on the next day, in
    // the year 10000.
    EXPECT_EQ(iso8601(*parseISO8601("9999-12-31T23:59:59-00:01")), "+10000-01-01T00:00:59Z");
    EXPECT_EQ(iso8601(at("0000-01-01T00:00:00Z") - days(30)), "-0001-12-02T00:00:00Z");
    EXPECT_EQ(iso8601(at("9999-12-31T23:59:59Z") + days(30)), "+10000-01-30T23:59:59Z");
    // Had either sum wrapped round, the order would be reversed.
    EXPECT_LT(at("0000-01-01T00:00:00Z") - days(30), at("9999-12-31T23:59:59Z") + days(30));
}

// The texts each break one rule of the form. 1900 is divisible by 100 but not by 400 and so has no
// 29 February, unlike 2000 below. The five-digit and signed years are refused even though iso8601
// writes them.
TEST(ISO8601, RefusesYearsOfOtherLengthsAndFieldsOutOfRange) {
    for (const char* bad : {
             "10000-01-01T00:00:00Z", "+10000-01-01T00:00:00Z", "-0001-12-31T23:59:59Z", "+2025-06-18T09:30:00Z",
             "999-06-18T09:30:00Z", "2025-00-18T09:30:00Z", "2025-06-00T09:30:00Z", "2025-06-31T09:30:00Z",
             "2025-02-29T09:30:00Z", "1900-02-29T09:30:00Z", "2025-06-18T24:00:00Z", "2025-06-18T09:60:00Z",
             "2025-06-18T09:30:61Z", "2025-06-18T09:30:00+24:00", "2025-06-18T09:30:00+02:60",
             "2025-06-18T09:30:00z", "2025-06-18T09:30:00.5Z", "2025-6-18T09:30:00Z", "2025-06-18T09:30:0xZ",
             " 2025-06-18T09:30:00Z", "2025-06-18T09:30:00+0200", ""}) {
        EXPECT_EQ(parseISO8601(bad), std::nullopt) << bad;
    }
    // A leap year's 29 February is a date.
    EXPECT_EQ(iso8601(at("2000-02-29T09:30:00Z")), "2000-02-29T09:30:00Z");
}

TEST(ISO8601, WritesFileTimesOfAnySixtyFourBitSeconds) {
    const auto latest = std::numeric_limits<std::int64_t>::max();
    const auto earliest = std::numeric_limits<std::int64_t>::min();
    // These years need the seconds kept as they are: 64 bits of microseconds reach only about 292
    // thousand years from 1970.
    EXPECT_EQ(iso8601(fileTime(latest, 999'999'999)), "+292277026596-12-04T15:30:07Z");
    EXPECT_EQ(iso8601(fileTime(earliest)), "-292277022657-01-27T08:29:52Z");
    // The last nanosecond of 9999 must not round up into the year 10000, which starts at the next
    // second.
    EXPECT_EQ(iso8601(fileTime(253'402'300'799, 999'999'999)), "9999-12-31T23:59:59Z");
    EXPECT_EQ(iso8601(fileTime(253'402'300'800)), "+10000-01-01T00:00:00Z");
    EXPECT_EQ(iso8601(fileTime(-62'167'219'200)), "0000-01-01T00:00:00Z");
    EXPECT_EQ(iso8601(fileTime(-62'167'219'201)), "-0001-12-31T23:59:59Z");
    // Half a second before the epoch belongs to second -1, the last of 1969. Cutting towards zero
    // would give 1970.
    EXPECT_EQ(iso8601(fileTime(-1, 500'000'000)), "1969-12-31T23:59:59Z");
    EXPECT_EQ(iso8601(fileTime(1'750'239'000, 750'000'000)), "2025-06-18T09:30:00Z");

    // Across the years the standard calendar knows, day by day in steps
    // that fall on every month, leap days and times of day.
    const std::int64_t first = std::chrono::sys_seconds(std::chrono::sys_days(std::chrono::year(-32'000) / 1 / 1))
                                   .time_since_epoch()
                                   .count();
    const std::int64_t last = std::chrono::sys_seconds(std::chrono::sys_days(std::chrono::year(32'000) / 1 / 1))
                                  .time_since_epoch()
                                  .count();
    // Each step is 997 days, 1 hour, 1 minute and 11 seconds, some 23 thousand steps in all. The
    // bounds stay within the years the standard calendar can hold, and the fatal check stops at
    // the first difference instead of reporting thousands.
    for (std::int64_t time = first; time < last; time += 86'400 * 997 + 3'671) {
        ASSERT_EQ(iso8601(fileTime(time)), throughTheStandardCalendar(time)) << time;
    }
}

TEST(FileTime, IsOrderedToTheNanosecond) {
    EXPECT_LT(fileTime(100), fileTime(100, 1));
    EXPECT_LT(fileTime(99, 999'999'999), fileTime(100));
    EXPECT_LT(fileTime(-1, 999'999'999), fileTime(0));
    // The distance between these two does not fit in 64-bit nanoseconds, so comparing by
    // conversion or subtraction in that unit would go wrong.
    EXPECT_LT(fileTime(std::numeric_limits<std::int64_t>::min()), fileTime(-1'000'000'000'000));
    // More than the 9.2 billion seconds that 64-bit nanoseconds can hold.
    EXPECT_LT(fileTime(10'413'792'000), fileTime(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(fileTime(7, 8), FileTime::of(timespec{7, 8}));
}

TEST(SystemClock, GivesTheWallClockInWholeMicroseconds) {
    static_assert(std::is_same_v<Date::duration, std::chrono::microseconds>);
    // Rounded down like the value under test. If the clock read 500 nanoseconds past a
    // microsecond, an unrounded start could be later than a Date taken in that same microsecond.
    // The end needs no rounding, as it can only be larger.
    const auto before = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    const Date now = platform::systemClock()();
    const auto after = std::chrono::system_clock::now();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}
