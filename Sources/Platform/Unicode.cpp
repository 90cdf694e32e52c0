#include "Platform/Unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ucnv.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace platform {

namespace {

constexpr UChar32 replacementCharacter = 0xFFFD;

// ICU takes int32_t lengths; longer texts are handled piecewise by callers
// that need it, and no line of this system comes near 2 GiB.
int32_t icuLength(std::string_view bytes) {
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
        throw std::length_error("text too long for Unicode processing");
    }
    return static_cast<int32_t>(bytes.size());
}

}  // namespace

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

    const int32_t length = icuLength(bytes);
    UErrorCode status = U_ZERO_ERROR;
    int32_t utf16Length = 0;
    u_strFromUTF8WithSub(nullptr, 0, &utf16Length, bytes.data(), length, replacementCharacter,
                         nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        throw std::runtime_error(u_errorName(status));
    }
    std::vector<UChar> utf16(static_cast<size_t>(utf16Length) + 1);
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16Length,
                         bytes.data(), length, replacementCharacter, nullptr, &status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));

    int32_t utf8Length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &utf8Length, utf16.data(), utf16Length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        throw std::runtime_error(u_errorName(status));
    }
    std::string repaired(static_cast<size_t>(utf8Length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(repaired.data(), utf8Length + 1, &utf8Length, utf16.data(), utf16Length, &status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    return repaired;
}

bool isAllWhiteSpace(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = icuLength(text);
    int32_t index = 0;
    while (index < length) {
        UChar32 character;
        U8_NEXT(bytes, index, length, character);
        if (character < 0 || !u_isUWhiteSpace(character)) return false;
    }
    return true;
}

std::string latin1ToUTF8(std::string_view bytes) {
    // Every Latin-1 byte becomes at most two UTF-8 bytes.
    std::string converted(bytes.size() * 2 + 1, '\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucnv_convert("UTF-8", "ISO-8859-1", converted.data(),
                                        static_cast<int32_t>(converted.size()), bytes.data(),
                                        icuLength(bytes), &status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    converted.resize(static_cast<size_t>(length));
    return converted;
}

std::string_view trimmed(std::string_view text, std::string_view alsoTrimmed) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = icuLength(text);
    auto isTrimmed = [&](UChar32 character) {
        return character >= 0 &&
               (u_isUWhiteSpace(character) ||
                (character < 0x80 && alsoTrimmed.find(static_cast<char>(character)) != std::string_view::npos));
    };
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 character;
        U8_NEXT(bytes, next, length, character);
        if (!isTrimmed(character)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 character;
        U8_PREV(bytes, start, previous, character);
        if (!isTrimmed(character)) break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

namespace {

// Runs an ICU call that writes UTF-16 into a buffer of the given capacity and
// gives the length it needs, growing the buffer once when it was too small.
template <class Call>
void writeUTF16(std::u16string& into, Call call) {
    into.resize(into.capacity());
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = call(into.data(), static_cast<int32_t>(into.size()), status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        into.resize(static_cast<size_t>(length));
        status = U_ZERO_ERROR;
        length = call(into.data(), static_cast<int32_t>(into.size()), status);
    }
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    into.resize(static_cast<size_t>(length));
}

const UNormalizer2* normalizer(const UNormalizer2* (*instance)(UErrorCode*)) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* made = instance(&status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    return made;
}

}  // namespace

void caseFolded(std::string_view text, std::string& folded) {
    // Plain ASCII folds to its lower case and is already composed; names
    // are mostly ASCII, so they skip the conversions.
    folded.assign(text);
    bool ascii = true;
    for (char& byte : folded) {
        const auto code = static_cast<unsigned char>(byte);
        if (code >= 0x80) {
            ascii = false;
            break;
        }
        if (code >= 'A' && code <= 'Z') byte = static_cast<char>(code + ('a' - 'A'));
    }
    if (ascii) return;

    static const UNormalizer2* const decomposition = normalizer(unorm2_getNFDInstance);
    static const UNormalizer2* const composition = normalizer(unorm2_getNFCInstance);
    // Two UTF-16 buffers kept per thread, so that folding many names in a row
    // allocates only when a longer name comes along.
    thread_local std::u16string first;
    thread_local std::u16string second;

    const int32_t length = icuLength(text);
    writeUTF16(first, [&](UChar* buffer, int32_t capacity, UErrorCode& status) {
        int32_t needed = 0;
        u_strFromUTF8WithSub(buffer, capacity, &needed, text.data(), length, replacementCharacter,
                             nullptr, &status);
        return needed;
    });
    writeUTF16(second, [&](UChar* buffer, int32_t capacity, UErrorCode& status) {
        return unorm2_normalize(decomposition, first.data(), static_cast<int32_t>(first.size()), buffer,
                                capacity, &status);
    });
    writeUTF16(first, [&](UChar* buffer, int32_t capacity, UErrorCode& status) {
        return u_strFoldCase(buffer, capacity, second.data(), static_cast<int32_t>(second.size()),
                             U_FOLD_CASE_DEFAULT, &status);
    });
    writeUTF16(second, [&](UChar* buffer, int32_t capacity, UErrorCode& status) {
        return unorm2_normalize(composition, first.data(), static_cast<int32_t>(first.size()), buffer,
                                capacity, &status);
    });

    const auto toUTF8 = [&](UErrorCode& status) {
        int32_t needed = 0;
        u_strToUTF8(folded.data(), static_cast<int32_t>(folded.size()), &needed, second.data(),
                    static_cast<int32_t>(second.size()), &status);
        return needed;
    };
    folded.resize(folded.capacity());
    UErrorCode status = U_ZERO_ERROR;
    int32_t utf8Length = toUTF8(status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        folded.resize(static_cast<size_t>(utf8Length));
        status = U_ZERO_ERROR;
        utf8Length = toUTF8(status);
    }
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    folded.resize(static_cast<size_t>(utf8Length));
}

std::string caseFolded(std::string_view text) {
    std::string folded;
    caseFolded(text, folded);
    return folded;
}

std::vector<std::string> graphemeClusters(std::string_view text) {
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), icuLength(text)));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    characters->setText(unicode);

    std::vector<std::string> clusters;
    int32_t start = characters->first();
    for (int32_t end = characters->next(); end != icu::BreakIterator::DONE; start = end, end = characters->next()) {
        std::string cluster;
        unicode.tempSubStringBetween(start, end).toUTF8String(cluster);
        clusters.push_back(std::move(cluster));
    }
    return clusters;
}

size_t utf16Length(std::string_view text) {
    return static_cast<size_t>(
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), icuLength(text))).length());
}

std::string utf16Prefix(std::string_view text, size_t units) {
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), icuLength(text)));
    if (static_cast<size_t>(unicode.length()) <= units) {
        return repairedUTF8(text);
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    characters->setText(unicode);
    // The break iterator's offsets are UTF-16 indices: the last boundary
    // within the limit ends the prefix.
    const int32_t end = characters->preceding(static_cast<int32_t>(units) + 1);
    std::string prefix;
    unicode.tempSubStringBetween(0, end == icu::BreakIterator::DONE ? 0 : end).toUTF8String(prefix);
    return prefix;
}

std::vector<char32_t> scalars(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = icuLength(text);
    std::vector<char32_t> values;
    int32_t index = 0;
    while (index < length) {
        UChar32 character;
        U8_NEXT(bytes, index, length, character);
        values.push_back(static_cast<char32_t>(character < 0 ? replacementCharacter : character));
    }
    return values;
}

bool isControlOrFormat(char32_t scalar) {
    const auto category = u_charType(static_cast<UChar32>(scalar));
    return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
}

}  // namespace platform
