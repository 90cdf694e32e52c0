#include "RelayoCore/API/Transport.hpp"

#include <algorithm>

namespace relayo {

namespace {

char lowercase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Header names are ASCII tokens; no locale may change how they compare.
bool sameName(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lowercase(x) == lowercase(y); });
}

}  // namespace

std::optional<std::string> HTTPResponse::header(std::string_view name) const {
    for (const auto& [headerName, value] : headers) {
        if (sameName(headerName, name)) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace relayo
