/*
 * Formats a double through std::to_chars; six significant digits fit easily into the fixed buffer.
 */
#include "Platform/NumberFormat.hpp"

#include <charconv>

namespace platform {

std::string formatG(double value) {
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
    return std::string(text, written.ptr);
}

}  // namespace platform
