#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What the Unicode text functions need of ICU beyond ASCII and UTF-8's own
// rules. Loading ICU takes longer than the print program's whole first
// answer, which is ASCII; so the print program loads it from a module of its
// own the first time a text needs it, and other programs have it linked in.
struct UnicodeLibrary {
    // For ill-formed bytes only.
    std::string (*repairedUTF8)(std::string_view bytes);
    bool (*isWhiteSpace)(char32_t scalar);
    bool (*isControlOrFormat)(char32_t scalar);
    std::string (*latin1ToUTF8)(std::string_view bytes);
    // For text that is not all ASCII.
    void (*caseFolded)(std::string_view text, std::string& folded);
    std::vector<std::string> (*graphemeClusters)(std::string_view text);
    // For text longer than `units`.
    std::string (*utf16Prefix)(std::string_view text, size_t units);
};

// The library. Each program links one definition: ICU in the process
// (Platform's), or the print program's, which loads the module on the first
// call and ends the program with a line on standard error when it cannot.
const UnicodeLibrary& unicodeLibrary();

// The library on ICU as this process has it linked in.
const UnicodeLibrary& linkedUnicodeLibrary();

// The text's length as ICU takes it; throws std::length_error beyond
// INT32_MAX bytes, which no line of this system comes near.
int32_t icuLength(std::string_view bytes);

}  // namespace platform
