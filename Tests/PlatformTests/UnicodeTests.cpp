/*
 * Holds the text functions to ICU's own answers for ASCII, and to tables of inputs and expected
 * results for the rest. The tables mix well-formed text with broken UTF-8, since trimming must
 * keep such bytes while counting and cutting treat them as U+FFFD.
 */
#include "Platform/Unicode.hpp"
#include "Platform/UnicodeLibrary.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

// ASCII is answered without ICU: the answers must be ICU's own.
TEST(Unicode, AnswersASCIIAsICUDoes) {
    const auto& icu = platform::linkedUnicodeLibrary();
    for (char32_t scalar = 0; scalar < 0x80; ++scalar) {
        // The explicit length lets U+0000 make a string of one byte; taken as a C string it would
        // be empty.
        const std::string text(1, static_cast<char>(scalar));
        EXPECT_EQ(platform::isAllWhiteSpace(text), icu.isWhiteSpace(scalar)) << "U+" << std::hex << static_cast<unsigned>(scalar);
        EXPECT_EQ(platform::isControlOrFormat(scalar), icu.isControlOrFormat(scalar)) << "U+" << std::hex << static_cast<unsigned>(scalar);
        std::string folded;
        icu.caseFolded(text, folded);
        EXPECT_EQ(platform::caseFolded(text), folded) << "U+" << std::hex << static_cast<unsigned>(scalar);
    }
}

TEST(Unicode, TrimsWhiteSpaceOfEveryScriptAndKeepsIllFormedBytes) {
    const struct {
        std::string text;
        std::string alsoTrimmed;
        std::string expected;
    } cases[] = {
        {"  letter.pdf\n", "", "letter.pdf"},
        {"\u00a0\u3000Été\u2028", "", "Été"},
        {"\"quoted\"", "\"", "quoted"},
        {" a b ", "", "a b"},
        {" \t\r\n", "", ""},
        {"", "", ""},
        {" \xff ", "", "\xff"},
        {"\xe2\x80 ", "", "\xe2\x80"},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(platform::trimmed(each.text, each.alsoTrimmed), each.expected) << each.text;
    }
}

TEST(Unicode, CountsUTF16UnitsWithOneReplacementPerIllFormedPart) {
    // In the last case the bytes C0 and AF count one each, so with a and z the sum is 4, while the
    // truncated F0 9F 96 counts once as a whole.
    const struct {
        std::string text;
        size_t units;
    } cases[] = {
        {"", 0},          {"print", 5},           {"Été", 3},          {"\xf0\x9f\x96\xa8", 2},
        {"\xff", 1},      {"\xe2\x82", 1},        {"\xf0\x9f\x96", 1}, {"a\xc0\xafz", 4},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(platform::utf16Length(each.text), each.units) << each.text;
        // As many as the text that ICU's repair makes of it.
        EXPECT_EQ(platform::utf16Length(platform::repairedUTF8(each.text)), each.units) << each.text;
    }
}

// The limit is in UTF-16 units, and a character that would cross it is dropped whole. The
// four-byte character needs two units after ab, so 3 gives ab and 4 fits it. A letter with its
// combining accent, or CR LF, is likewise never split.
TEST(Unicode, CutsTextAtWholeCharacters) {
    EXPECT_EQ(platform::utf16Prefix("ab\xf0\x9f\x96\xa8", 3), "ab");
    EXPECT_EQ(platform::utf16Prefix("ab\xf0\x9f\x96\xa8", 4), "ab\xf0\x9f\x96\xa8");
    EXPECT_EQ(platform::utf16Prefix("e\xcc\x81t\xc3\xa9", 1), "");
    EXPECT_EQ(platform::utf16Prefix("fits\xff", 10), "fits\xef\xbf\xbd");
    EXPECT_EQ(platform::utf16Prefix("a\r\nb", 2), "a");
}
