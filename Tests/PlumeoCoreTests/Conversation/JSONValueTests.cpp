/*
 * Pins how JSON text becomes a JSONValue, how values compare and hash, and how they are written
 * back. The central rule is that a number keeps its exact 64-bit integer when it has one, yet
 * equals a double of the same mathematical value. Equality and hashing have to follow that rule
 * together, because values serve as keys in unordered sets here. Most checks go through decode,
 * the wire encoder or both, so a change to number storage is likely to show up in several groups
 * at once.
 */
#include "PlumeoCore/Conversation/JSONValue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

using plumeo::JSONEncoder;
using plumeo::JSONValue;

namespace {

// Takes a JSONValue so that tests can pass plain numbers and let them convert, which also
// exercises the constructors.
std::string wire(const JSONValue& value) { return JSONEncoder::wire().encode(value); }

// Balanced arrays with nothing inside: nested(3) is "[[[]]]".
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(JSONValueDecoding, GivesEachKindItsCase) {
    // The text null decodes to a value that holds null. That is a success, unlike the empty result
    // given for text that is refused.
    EXPECT_EQ(JSONValue::decode("null"), JSONValue());
    EXPECT_EQ(JSONValue::decode("true"), JSONValue(true));
    EXPECT_EQ(JSONValue::decode("1")->kind(), JSONValue::Kind::number);
    EXPECT_EQ(*JSONValue::decode("1")->number(), 1.0);
    EXPECT_EQ(*JSONValue::decode("-2.5e3")->number(), -2500.0);
    EXPECT_EQ(JSONValue::decode(R"("a\/b\u00e9")"), JSONValue("a/b\xC3\xA9"));
    EXPECT_EQ(JSONValue::decode(R"({"a": [1, null]})"),
              JSONValue::object({{"a", JSONValue::array({1, nullptr})}}));
}

TEST(JSONValueDecoding, LaterDuplicateKeyWins) {
    EXPECT_EQ(JSONValue::decode(R"({"a": 1, "a": 2})"), JSONValue::object({{"a", 2}}));
}

TEST(JSONValueDecoding, RefusesWhatIsNotOneJSONValue) {
    // Besides broken syntax this covers text that looks plausible: two values in a row, a lone
    // surrogate escape, a raw byte that is not UTF-8, and 1e400, which is valid JSON grammar but
    // overflows a double and is refused rather than turned into infinity.
    for (const char* text : {"", " ", "nul", "{", "[1,]", "{\"a\" 1}", "1 2", "'a'", "\"\\ud800\"",
                             "NaN", "Infinity", "1e400", "-1e400", "{\"a\":1}x", "\"\xFF\""}) {
        EXPECT_FALSE(JSONValue::decode(text)) << text;
    }
}

TEST(JSONValueDecoding, BoundsNesting) {
    // The limit is inclusive: exactly maximumDepth levels decode and one more does not.
    EXPECT_TRUE(JSONValue::decode(nested(JSONValue::maximumDepth)));
    EXPECT_FALSE(JSONValue::decode(nested(JSONValue::maximumDepth + 1)));
    // Depths like this could exhaust the stack of a parser that recursed without a bound, so the
    // test also shows that refusal comes as a result, not a crash.
    EXPECT_FALSE(JSONValue::decode(nested(100000)));
    EXPECT_FALSE(JSONValue::decode(std::string(100000, '[')));
    std::string objects;
    // Objects count towards the depth as arrays do. The closing braces make the text well formed,
    // so depth is the one reason to refuse it.
    for (int level = 0; level < 100000; ++level) objects += "{\"a\":";
    EXPECT_FALSE(JSONValue::decode(objects + "1" + std::string(100000, '}')));
}

TEST(JSONValueDecoding, KeepsLargeIntegersAsNearestDouble) {
    // number gives a double even where the value holds an exact integer: 2^64 - 1 has no double of
    // its own and reads as 2^64.
    EXPECT_EQ(*JSONValue::decode("18446744073709551615")->number(), 18446744073709551615.0);
    EXPECT_EQ(*JSONValue::decode("123456789012345678901234567890")->number(), 1.2345678901234568e29);
}

// Request ids must come back exactly as the client sent them, so integral
// numbers that fit 64 bits are kept exactly and written back as integers.
struct ExactCase {
    std::string text;
    // Differs from text where the spelling is not kept: "1.0" is written as 1, "1e2" as 100 and
    // both negative zeros as 0.
    std::string written;
};

class ExactIntegers : public testing::TestWithParam<ExactCase> {};

TEST_P(ExactIntegers, AreWrittenBackAsTheyCame) {
    const auto value = JSONValue::decode(GetParam().text);
    ASSERT_TRUE(value) << GetParam().text;
    EXPECT_EQ(wire(*value), GetParam().written);
}

// The integers sit on the edges of what is kept: 2^53 + 1, the first that a double would lose, the
// two signed limits, 2^63, which needs an unsigned type, and 2^64 - 1. One step past either end,
// at 2^64 and -2^63 - 1, the value becomes a double and is written with an exponent.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExactIntegers,
    testing::Values(ExactCase{"9007199254740993", "9007199254740993"},
                    ExactCase{"-9007199254740993", "-9007199254740993"},
                    ExactCase{"9223372036854775807", "9223372036854775807"},
                    ExactCase{"-9223372036854775808", "-9223372036854775808"},
                    ExactCase{"9223372036854775808", "9223372036854775808"},
                    ExactCase{"18446744073709551615", "18446744073709551615"}, ExactCase{"-0", "0"},
                    ExactCase{"0", "0"}, ExactCase{"1.0", "1"}, ExactCase{"-0.0", "0"}, ExactCase{"1e2", "100"},
                    ExactCase{"[1,-2,9007199254740993]", "[1,-2,9007199254740993]"},
                    // Beyond 64 bits a number is the nearest double.
                    ExactCase{"18446744073709551616", "1.8446744073709552e+19"},
                    ExactCase{"-9223372036854775809", "-9.223372036854776e+18"}));

TEST(ExactIntegers, IntegerLiteralsAreKeptExactly) {
    EXPECT_EQ(wire(std::numeric_limits<long long>::min()), "-9223372036854775808");
    EXPECT_EQ(wire(std::numeric_limits<unsigned long long>::max()), "18446744073709551615");
    EXPECT_EQ(wire(9007199254740993LL), "9007199254740993");
    // The stored integer is exact, but asking for a double rounds 2^53 + 1 down to 2^53.
    EXPECT_EQ(*JSONValue(9007199254740993LL).number(), 9007199254740992.0);
}

TEST(ExactIntegers, DistinctIntegersDifferAndEqualNumbersMatch) {
    const JSONValue twoTo53 = *JSONValue::decode("9007199254740992");
    const JSONValue twoTo53Plus1 = *JSONValue::decode("9007199254740993");
    EXPECT_NE(twoTo53, twoTo53Plus1);
    EXPECT_EQ(twoTo53, JSONValue(9007199254740992.0));
    // The double nearest to 2^53 + 1 is 2^53: a different number.
    EXPECT_NE(twoTo53Plus1, JSONValue(9007199254740992.0));
    EXPECT_EQ(*JSONValue::decode("1"), JSONValue(1.0));
    EXPECT_EQ(*JSONValue::decode("1"), *JSONValue::decode("1.0"));
    EXPECT_EQ(*JSONValue::decode("-0"), JSONValue(-0.0));
    // -2^63 is a power of two and so exact as a double, which is why this pair is equal while the
    // next is not.
    EXPECT_EQ(*JSONValue::decode("-9223372036854775808"), JSONValue(-9223372036854775808.0));
    // The literal on the right rounds to 2^64, one more than the integer on the left. Converting
    // the integer to double before comparing would wrongly make them equal.
    EXPECT_NE(*JSONValue::decode("18446744073709551615"), JSONValue(18446744073709551615.0));
    // Both have all 64 bits set, so comparing bits without regard to sign would confuse them.
    EXPECT_NE(*JSONValue::decode("18446744073709551615"), *JSONValue::decode("-1"));
    EXPECT_EQ(JSONValue(std::numeric_limits<unsigned long long>::max()),
              *JSONValue::decode("18446744073709551615"));
    EXPECT_EQ(JSONValue(5u), JSONValue(5LL));
    EXPECT_NE(*JSONValue::decode("1"), JSONValue(true));
}

TEST(ExactIntegers, EqualNumbersHashAlikeAndDistinctIdsStayApart) {
    // Each pair reaches one number by two routes: integer against double, or unsigned against
    // signed. Equal keys must hash alike or a set lookup would miss them.
    const std::vector<std::pair<JSONValue, JSONValue>> equal{
        {*JSONValue::decode("1"), JSONValue(1.0)},
        {*JSONValue::decode("-0"), JSONValue(-0.0)},
        {*JSONValue::decode("9007199254740992"), JSONValue(9007199254740992.0)},
        {*JSONValue::decode("-9223372036854775808"), JSONValue(-9223372036854775808.0)},
        {JSONValue(7u), JSONValue(7LL)}};
    for (const auto& [left, right] : equal) {
        EXPECT_EQ(left, right) << wire(left);
        EXPECT_EQ(left.hash(), right.hash()) << wire(left);
    }
    // The first two would merge into one if ids were reduced to doubles, leaving three.
    std::unordered_set<JSONValue> ids{*JSONValue::decode("9007199254740992"), *JSONValue::decode("9007199254740993"),
                                      *JSONValue::decode("18446744073709551615"),
                                      *JSONValue::decode("-9223372036854775808")};
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_TRUE(ids.contains(*JSONValue::decode("9007199254740993")));
    // A double finds the entry stored as an integer, which needs both the hash and the equality to
    // agree.
    EXPECT_TRUE(ids.contains(JSONValue(9007199254740992.0)));
    EXPECT_TRUE(ids.contains(JSONValue(std::numeric_limits<unsigned long long>::max())));
    EXPECT_FALSE(ids.contains(*JSONValue::decode("9007199254740994")));
    // This double is 2^64, so it must not find the stored 2^64 - 1.
    EXPECT_FALSE(ids.contains(JSONValue(18446744073709551615.0)));
}

TEST(ExactIntegers, IntegerGivesWholeNumbersWithinSixtyFourBits) {
    EXPECT_EQ(JSONValue::decode("9007199254740993")->integer(), 9007199254740993LL);
    EXPECT_EQ(JSONValue::decode("9223372036854775807")->integer(), std::numeric_limits<long long>::max());
    EXPECT_EQ(JSONValue::decode("-9223372036854775808")->integer(), std::numeric_limits<long long>::min());
    EXPECT_EQ(JSONValue::decode("2.0")->integer(), 2);
    EXPECT_EQ(JSONValue::decode("-0.0")->integer(), 0);
    // One above the signed maximum: the value is kept exactly, yet integer returns a signed type
    // and gives nothing instead of wrapping to a negative number.
    EXPECT_EQ(JSONValue::decode("9223372036854775808")->integer(), std::nullopt);
    // Whole, but larger than about 9.22e18. Range has to be checked before a double is converted,
    // as an out-of-range conversion is undefined.
    EXPECT_EQ(JSONValue::decode("1e19")->integer(), std::nullopt);
    EXPECT_EQ(JSONValue::decode("1.5")->integer(), std::nullopt);
    EXPECT_EQ(JSONValue::decode("\"1\"")->integer(), std::nullopt);
    EXPECT_EQ(JSONValue(true).integer(), std::nullopt);
}

TEST(JSONValueLiterals, ObjectKeepsLaterValueOfARepeatedKey) {
    // The same rule as for decoded text, and the replacement may be of another kind.
    EXPECT_EQ(JSONValue::object({{"a", 1}, {"a", "two"}}), JSONValue::object({{"a", "two"}}));
}

TEST(JSONValueAccess, MemberAndStringOnlyForTheirCases) {
    const auto object = JSONValue::object({{"a", "text"}});
    // Asserted, not merely expected, because the next line dereferences the pointer.
    ASSERT_NE(object.member("a"), nullptr);
    EXPECT_EQ(*object.member("a")->string(), "text");
    EXPECT_EQ(object.member("b"), nullptr);
    // Asking an array for a member gives a null pointer, the same answer as for an absent key.
    EXPECT_EQ(JSONValue(JSONValue::array({1})).member("a"), nullptr);
    EXPECT_EQ(JSONValue(1).string(), nullptr);
}

TEST(JSONValueEquality, ComparesCasesAndPayloads) {
    EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
    // NaN differs from itself, as in IEEE arithmetic, so a value holding one cannot be found again
    // in a set.
    EXPECT_NE(JSONValue(std::nan("")), JSONValue(std::nan("")));
    EXPECT_NE(JSONValue(1), JSONValue("1"));
    EXPECT_NE(JSONValue(true), JSONValue(1));
    EXPECT_NE(JSONValue(), JSONValue(false));
    // Numeric equality reaches into arrays: 1 matches 1.0 at the same position, while order still
    // counts.
    EXPECT_EQ(JSONValue::array({1, "a"}), JSONValue::array({1.0, "a"}));
    EXPECT_NE(JSONValue::array({1, "a"}), JSONValue::array({"a", 1}));
    EXPECT_NE(JSONValue::object({{"a", 1}}), JSONValue::object({{"a", 1}, {"b", 1}}));
}

TEST(JSONValueHashing, EqualValuesHashAlike) {
    EXPECT_EQ(JSONValue(0.0).hash(), JSONValue(-0.0).hash());
    // Member order is no part of an object's value, so the hash must not depend on the order in
    // which they were given.
    EXPECT_EQ(JSONValue::object({{"b", 2}, {"a", 1}}).hash(), JSONValue::object({{"a", 1}, {"b", 2}}).hash());
    std::unordered_set<JSONValue> ids{JSONValue(1), JSONValue("1"), JSONValue(nullptr), JSONValue(false)};
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_TRUE(ids.contains(JSONValue(1.0)));
    EXPECT_TRUE(ids.contains(JSONValue("1")));
    EXPECT_FALSE(ids.contains(JSONValue(2)));
}

struct EncodingCase {
    JSONValue value;
    std::string expected;
};

class WireEncoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(WireEncoding, WritesTheWireForm) { EXPECT_EQ(wire(GetParam().value), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, WireEncoding,
    testing::Values(
        EncodingCase{JSONValue(), "null"}, EncodingCase{true, "true"}, EncodingCase{false, "false"},
        EncodingCase{1, "1"}, EncodingCase{1.0, "1"}, EncodingCase{-0.0, "0"}, EncodingCase{-42, "-42"},
        EncodingCase{97.3, "97.3"}, EncodingCase{215.9, "215.9"}, EncodingCase{0.1, "0.1"},
        EncodingCase{1.0 / 3.0, "0.3333333333333333"}, EncodingCase{1000000, "1000000"},
        EncodingCase{9007199254740991.0, "9007199254740991"}, EncodingCase{1e300, "1e+300"},
        EncodingCase{"a/b", "\"a/b\""}, EncodingCase{"\"\\", R"("\"\\")"},
        EncodingCase{"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
        EncodingCase{"été ’…", "\"été ’…\""},
        EncodingCase{JSONValue::object({{"b", 1}, {"a", 2}, {"B", 3}}), R"({"B":3,"a":2,"b":1})"},
        EncodingCase{JSONValue::array({JSONValue::object({}), JSONValue::array({})}), "[{},[]]"}));

TEST(WireEncodingErrors, RefusesNumbersThatAreNotFinite) {
    // JSON has no spelling for infinity or NaN, so encoding throws instead of writing text that no
    // reader would accept. The second check finds one inside an array.
    EXPECT_THROW(wire(std::numeric_limits<double>::infinity()), plumeo::JSONEncodingError);
    EXPECT_THROW(wire(JSONValue::array({std::nan("")})), plumeo::JSONEncodingError);
}

TEST(WireEncoding, RoundTripsShortestNumbers) {
    // Compared exactly, without a tolerance: the text written must hold enough digits to give the
    // same double. The last number is the smallest normal double.
    for (const double number : {97.3, 215.9, 0.1, 1e-7, 123456.789, 2.2250738585072014e-308}) {
        EXPECT_EQ(*JSONValue::decode(wire(number))->number(), number) << wire(number);
    }
}
