#include "Platform/Unicode.hpp"

#include "Platform/UnicodeLibrary.hpp"

// Only ICU's UTF-8 and UTF-16 macros, which need none of its library: what
// they cannot answer goes to unicodeLibrary().
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <climits>
#include <optional>
#include <stdexcept>

namespace platform {

namespace {

constexpr UChar32 replacementCharacter = 0xFFFD;

// Calls `each` with every scalar of the text and the offset after it, until
// it returns false; an ill-formed sequence (one maximal ill-formed subpart,
// as the repair reads it) comes as a negative value.
template <class Each>
void forEachScalar(std::string_view text, Each each) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = icuLength(text);
    int32_t index = 0;
    while (index < length) {
        UChar32 character;
        U8_NEXT(bytes, index, length, character);
        if (!each(character, index)) return;
    }
}

bool isASCII(std::string_view text) {
    for (const char byte : text) {
        if (static_cast<unsigned char>(byte) >= 0x80) return false;
    }
    return true;
}

// Unicode's White_Space property; in ASCII: tab, line feed, line and form
// tabulations, carriage return and space.
bool isWhiteSpace(UChar32 character) {
    if (character < 0) return false;
    if (character < 0x80) return character == ' ' || (character >= 0x09 && character <= 0x0D);
    return unicodeLibrary().isWhiteSpace(static_cast<char32_t>(character));
}

}  // namespace

int32_t icuLength(std::string_view bytes) {
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
        throw std::length_error("text too long for Unicode processing");
    }
    return static_cast<int32_t>(bytes.size());
}

bool isValidUTF8(std::string_view bytes) {
    const auto* text = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t length = icuLength(bytes);
    int32_t index = 0;
    while (index < length) {
        if (text[index] < 0x80) {
            ++index;
            continue;
        }
        UChar32 character;
        U8_NEXT(text, index, length, character);
        if (character < 0) return false;
    }
    return true;
}

std::string repairedUTF8(std::string_view bytes) {
    if (isValidUTF8(bytes)) return std::string(bytes);
    return unicodeLibrary().repairedUTF8(bytes);
}

bool isAllWhiteSpace(std::string_view text) {
    bool white = true;
    forEachScalar(text, [&](UChar32 character, int32_t) { return white = isWhiteSpace(character); });
    return white;
}

std::string latin1ToUTF8(std::string_view bytes) { return unicodeLibrary().latin1ToUTF8(bytes); }

std::string_view trimmed(std::string_view text, std::string_view alsoTrimmed) {
    auto isTrimmed = [&](UChar32 character) {
        return isWhiteSpace(character) ||
               (character >= 0 && character < 0x80 &&
                alsoTrimmed.find(static_cast<char>(character)) != std::string_view::npos);
    };
    // One pass from the start: the text begins after the leading trimmed
    // characters and ends after the last character that is not trimmed.
    std::optional<int32_t> start;
    int32_t end = 0;
    int32_t before = 0;
    forEachScalar(text, [&](UChar32 character, int32_t after) {
        if (!isTrimmed(character)) {
            if (!start) start = before;
            end = after;
        }
        before = after;
        return true;
    });
    if (!start) return text.substr(text.size());
    return text.substr(static_cast<size_t>(*start), static_cast<size_t>(end - *start));
}

void caseFolded(std::string_view text, std::string& folded) {
    // Plain ASCII folds to its lower case and is already composed; names
    // are mostly ASCII, so they skip the conversions.
    if (!isASCII(text)) return unicodeLibrary().caseFolded(text, folded);
    folded.assign(text);
    for (char& byte : folded) {
        if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte + ('a' - 'A'));
    }
}

std::string caseFolded(std::string_view text) {
    std::string folded;
    caseFolded(text, folded);
    return folded;
}

std::vector<std::string> graphemeClusters(std::string_view text) { return unicodeLibrary().graphemeClusters(text); }

size_t utf16Length(std::string_view text) {
    size_t units = 0;
    forEachScalar(text, [&](UChar32 character, int32_t) {
        units += character < 0 ? 1 : U16_LENGTH(character);
        return true;
    });
    return units;
}

std::string utf16Prefix(std::string_view text, size_t units) {
    if (utf16Length(text) <= units) return repairedUTF8(text);
    return unicodeLibrary().utf16Prefix(text, units);
}

std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> values;
    forEachScalar(text, [&](UChar32 character, int32_t) {
        values.push_back(static_cast<char32_t>(character < 0 ? replacementCharacter : character));
        return true;
    });
    return values;
}

bool isControlOrFormat(char32_t scalar) {
    // ASCII has controls and no format characters.
    if (scalar < 0x80) return scalar < 0x20 || scalar == 0x7F;
    return unicodeLibrary().isControlOrFormat(scalar);
}

}  // namespace platform
