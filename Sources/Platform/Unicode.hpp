#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Text as the system reads it from outside: bytes that should be UTF-8.

// The bytes decoded as UTF-8, every ill-formed sequence replaced by U+FFFD
// (one replacement per maximal ill-formed subpart, as Unicode recommends).
std::string repairedUTF8(std::string_view bytes);

// Whether the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);

// Whether every character of the (well-formed) text is white space in the
// Unicode sense, line breaks included. The empty text counts as white space.
bool isAllWhiteSpace(std::string_view text);

// The bytes read as ISO Latin-1, written as UTF-8.
std::string latin1ToUTF8(std::string_view bytes);

// The text without the white space (and the extra ASCII characters given)
// at both of its ends.
std::string_view trimmed(std::string_view text, std::string_view alsoTrimmed = {});

// The text in the form that caseless comparison uses: full Unicode case
// folding of its canonical decomposition, then canonical composition (NFC).
// "ÉTÉ", "été" and its decomposed spelling all give the same bytes, so a
// name contains a query ignoring case when the folded name contains the
// folded query. Ill-formed UTF-8 is read with U+FFFD in place of each bad sequence. The
// result is written into `folded`, whose storage is reused.
void caseFolded(std::string_view text, std::string& folded);
std::string caseFolded(std::string_view text);

// The text's user-perceived characters (extended grapheme clusters), in
// order; ill-formed UTF-8 is read with U+FFFD in place.
std::vector<std::string> graphemeClusters(std::string_view text);

// The length of the text in UTF-16 code units; ill-formed UTF-8 is read with
// U+FFFD in place.
size_t utf16Length(std::string_view text);

// The longest leading part of the text that is made of whole user-perceived
// characters and is at most `units` UTF-16 code units long: a character of
// several units (an emoji, a letter with combining marks) goes in whole or
// not at all. Ill-formed UTF-8 is read with U+FFFD in place.
std::string utf16Prefix(std::string_view text, size_t units);

// The Unicode scalar values of the (well-formed) text, in order.
std::vector<char32_t> scalars(std::string_view text);

// Whether the scalar's general category is Control (Cc) or Format (Cf).
bool isControlOrFormat(char32_t scalar);

}  // namespace platform
