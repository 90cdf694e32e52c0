/*
 * Checks the reading of a "retry-after" text and the end of the wait it asks for.
 * retryAfterSeconds gives a count of seconds or nothing, and afterWaiting adds such a count to a
 * date without passing Date::max().
 */
#include "RelayoCore/API/RetryAfter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

using namespace std::chrono_literals;
using platform::Date;

namespace {

// 2025-06-18T09:30:00Z.
const Date now = Date{std::chrono::sys_days{std::chrono::year{2025} / 6 / 18} + 9h + 30min};

constexpr double infinity = std::numeric_limits<double>::infinity();

}  // namespace

struct RetryAfterCase {
    std::string text;
    std::optional<double> seconds;
    // When a wait given now by that header ends.
    Date waitEnd;

    friend void PrintTo(const RetryAfterCase& given, std::ostream* out) { *out << '"' << given.text << '"'; }
};

class RetryAfterReading : public testing::TestWithParam<RetryAfterCase> {};

TEST_P(RetryAfterReading, TakesOnlyAPlainCountOfSecondsAndNeverWaitsPastTheLastDate) {
    const auto& given = GetParam();
    const auto seconds = relayo::retryAfterSeconds(given.text);
    EXPECT_EQ(seconds, given.seconds);
    // An unreadable text counts as a wait of 0, so the wait ends at now itself.
    EXPECT_EQ(relayo::afterWaiting(now, seconds.value_or(0)), given.waitEnd);
}

// The count is a double, so numbers beyond the 64-bit range are still read. 400 nines pass the
// range of a double too and give infinity rather than a refusal; the wait then ends at
// Date::max().
INSTANTIATE_TEST_SUITE_P(
    Cases, RetryAfterReading,
    testing::Values(RetryAfterCase{"120", 120, now + 120s}, RetryAfterCase{"0", 0, now},
                    RetryAfterCase{"00120", 120, now + 120s},
                    // The whole text must be the count: no spaces around it or inside.
                    RetryAfterCase{" 120", std::nullopt, now}, RetryAfterCase{"120 ", std::nullopt, now},
                    RetryAfterCase{"1 20", std::nullopt, now}, RetryAfterCase{"", std::nullopt, now},
                    RetryAfterCase{"1e30", std::nullopt, now}, RetryAfterCase{"-5", std::nullopt, now},
                    RetryAfterCase{"+5", std::nullopt, now}, RetryAfterCase{"1.5", std::nullopt, now},
                    RetryAfterCase{"nan", std::nullopt, now}, RetryAfterCase{"inf", std::nullopt, now},
                    RetryAfterCase{"0x10", std::nullopt, now},
                    RetryAfterCase{"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt, now},
                    RetryAfterCase{"123456789012345678901234567890", 123456789012345678901234567890.0, Date::max()},
                    RetryAfterCase{"9223372036854775807", 9223372036854775807.0, Date::max()},
                    RetryAfterCase{"18446744073709551615", 18446744073709551615.0, Date::max()},
                    RetryAfterCase{"18446744073709551616", 18446744073709551616.0, Date::max()},
                    RetryAfterCase{std::string(400, '9'), infinity, Date::max()}));

TEST(AfterWaiting, EndsAtTheLastDateWhenTheSumWouldPassIt) {
    const Date nearTheEnd = Date::max() - 5s;
    EXPECT_EQ(relayo::afterWaiting(nearTheEnd, 4), Date::max() - 1s);
    EXPECT_EQ(relayo::afterWaiting(nearTheEnd, 6), Date::max());
    // The span from this date to Date::max() is about twice what the clock's signed count can
    // hold, so a check that subtracted the two dates would overflow. A short wait of 100 s must
    // still be added exactly.
    const Date longBefore1970 = Date::min() + 1s;
    EXPECT_EQ(relayo::afterWaiting(longBefore1970, 1e30), Date::max());
    EXPECT_EQ(relayo::afterWaiting(longBefore1970, 100), longBefore1970 + 100s);
}

TEST(AfterWaiting, ANonPositiveOrUnreadableWaitEndsAtOnce) {
    // NaN compares false with every number, so a test for seconds <= 0 alone would let it through
    // to the sum.
    for (const double seconds : {0.0, -5.0, -infinity, std::nan("")}) {
        EXPECT_EQ(relayo::afterWaiting(now, seconds), now) << seconds;
    }
}
