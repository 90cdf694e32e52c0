#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relayo {

// An answer of the store service as the transport received it.
struct HTTPAnswer {
    int status = 0;
    // Each header line's name and value, in the order they came; names
    // keep the letter case they were sent in.
    std::vector<std::pair<std::string, std::string>> headers;
    // The body's bytes as they came.
    std::string body;

    // The value of the first header of that name, whatever its letter case.
    std::optional<std::string> header(std::string_view name) const;

    friend bool operator==(const HTTPAnswer&, const HTTPAnswer&) = default;
};

}  // namespace relayo
