/*
 * Puts text operations on UTF-8 strings behind one table of functions, carried out by an ICU that
 * is linked in. Most of them go from UTF-8 to UTF-16, where ICU does its work, and back again. ICU
 * reports errors through a status argument; each failure is thrown as std::runtime_error with
 * ICU's name for the error. Only case folding keeps anything between calls: normalizers shared by
 * the process and buffers that belong to each thread.
 */
#include "Platform/UnicodeLibrary.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace platform {

namespace {

// Given to u_strFromUTF8WithSub so that ill-formed bytes are replaced; without a substitute the
// conversion would fail.
constexpr UChar32 replacementCharacter = 0xFFFD;

// Converts to UTF-16 and back, measuring each way with an empty buffer before writing. The bytes
// 61 FF 62 become three UTF-16 units, the middle one U+FFFD, and come back as 61 EF BF BD 62.
std::string repairedUTF8(std::string_view bytes) {
    const int32_t length = icuLength(bytes);
    UErrorCode status = U_ZERO_ERROR;
    int32_t utf16Length = 0;
    u_strFromUTF8WithSub(nullptr, 0, &utf16Length, bytes.data(), length, replacementCharacter,
                         nullptr, &status);
    // U_FAILURE counts the overflow as an error too, but a measuring call without a buffer is
    // expected to end with it.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        throw std::runtime_error(u_errorName(status));
    }
    // The extra unit leaves room for the terminating zero and keeps the buffer from being empty
    // for empty text.
    std::vector<UChar> utf16(static_cast<size_t>(utf16Length) + 1);
    // ICU calls return at once when the status already holds a failure, so the overflow has to be
    // cleared first.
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
    // The added one is the terminator that std::string keeps behind its contents; ICU writes a
    // zero there as well.
    u_strToUTF8(repaired.data(), utf8Length + 1, &utf8Length, utf16.data(), utf16Length, &status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    return repaired;
}

// Follows the Unicode White_Space property: U+00A0 counts, U+200B does not.
bool isWhiteSpace(char32_t scalar) { return u_isUWhiteSpace(static_cast<UChar32>(scalar)); }

// True for the general categories Cc and Cf, so for U+0007 and also for the invisible U+200B.
bool isControlOrFormat(char32_t scalar) {
    const auto category = u_charType(static_cast<UChar32>(scalar));
    return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
}

std::string latin1ToUTF8(std::string_view bytes) {
    // Every Latin-1 byte becomes at most two UTF-8 bytes.
    std::string converted(bytes.size() * 2 + 1, '\0');
    UErrorCode status = U_ZERO_ERROR;
    // The returned length leaves out the terminating zero, so the byte E9 gives C3 A9 and a length
    // of 2, to which the buffer is then cut.
    const int32_t length = ucnv_convert("UTF-8", "ISO-8859-1", converted.data(),
                                        static_cast<int32_t>(converted.size()), bytes.data(),
                                        icuLength(bytes), &status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    converted.resize(static_cast<size_t>(length));
    return converted;
}

// Runs an ICU call that writes UTF-16 into a buffer of the given capacity and
// gives the length it needs, growing the buffer once when it was too small.
template <class Call>
void writeUTF16(std::u16string& into, Call call) {
    // Offers all the memory the string already holds, which costs no allocation; the old contents
    // are lost, so the call must not read from this string.
    into.resize(into.capacity());
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = call(into.data(), static_cast<int32_t>(into.size()), status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        into.resize(static_cast<size_t>(length));
        status = U_ZERO_ERROR;
        // The buffer now fits exactly, without room for a terminator. ICU reports that as a
        // warning, which U_FAILURE lets pass.
        length = call(into.data(), static_cast<int32_t>(into.size()), status);
    }
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    into.resize(static_cast<size_t>(length));
}

// The instance belongs to ICU and must not be deleted by the caller.
const UNormalizer2* normalizer(const UNormalizer2* (*instance)(UErrorCode*)) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* made = instance(&status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    return made;
}

// Replaces the contents of folded, reusing its memory. Both U+00C9 and E followed by U+0301 end as
// U+00E9, so names that differ only in case or composition compare equal.
void caseFolded(std::string_view text, std::string& folded) {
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
    // The steps alternate between the two buffers because ICU's source and destination must not
    // overlap. Decomposing comes before folding so that equivalent spellings fold alike.
    writeUTF16(second, [&](UChar* buffer, int32_t capacity, UErrorCode& status) {
        return unorm2_normalize(decomposition, first.data(), static_cast<int32_t>(first.size()), buffer,
                                capacity, &status);
    });
    writeUTF16(first, [&](UChar* buffer, int32_t capacity, UErrorCode& status) {
        return u_strFoldCase(buffer, capacity, second.data(), static_cast<int32_t>(second.size()),
                             U_FOLD_CASE_DEFAULT, &status);
    });
    // Folding does not keep text normalized, so it is composed once more at the end.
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
    // Tries the capacity at hand and grows once, as writeUTF16 does for UTF-16.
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

// The iterator keeps a reference to the text, which must outlive it unchanged. The root locale
// keeps the boundaries independent of the user's settings.
std::unique_ptr<icu::BreakIterator> characterBreaks(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    characters->setText(text);
    return characters;
}

std::vector<std::string> graphemeClusters(std::string_view text) {
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), icuLength(text)));
    const auto characters = characterBreaks(unicode);
    std::vector<std::string> clusters;
    int32_t start = characters->first();
    // Each boundary ends one cluster and starts the next: e, U+0301, x has boundaries 0, 2 and 3
    // and gives two clusters. Empty text gives none.
    for (int32_t end = characters->next(); end != icu::BreakIterator::DONE; start = end, end = characters->next()) {
        std::string cluster;
        unicode.tempSubStringBetween(start, end).toUTF8String(cluster);
        clusters.push_back(std::move(cluster));
    }
    return clusters;
}

// Cuts only between grapheme clusters, so the result may be shorter than the limit.
std::string utf16Prefix(std::string_view text, size_t units) {
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), icuLength(text)));
    if (static_cast<size_t>(unicode.length()) <= units) {
        std::string whole;
        unicode.toUTF8String(whole);
        return whole;
    }
    const auto characters = characterBreaks(unicode);
    // The break iterator's offsets are UTF-16 indices: the last boundary
    // within the limit ends the prefix.
    const int32_t end = characters->preceding(static_cast<int32_t>(units) + 1);
    std::string prefix;
    unicode.tempSubStringBetween(0, end == icu::BreakIterator::DONE ? 0 : end).toUTF8String(prefix);
    return prefix;
}

}  // namespace

// The table is built at the first call and lives until the process ends, so callers may keep the
// reference.
const UnicodeLibrary& linkedUnicodeLibrary() {
    static const UnicodeLibrary library{
        .repairedUTF8 = repairedUTF8,
        .isWhiteSpace = isWhiteSpace,
        .isControlOrFormat = isControlOrFormat,
        .latin1ToUTF8 = latin1ToUTF8,
        .caseFolded = caseFolded,
        .graphemeClusters = graphemeClusters,
        .utf16Prefix = utf16Prefix,
    };
    return library;
}

}  // namespace platform
