#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace plumeo {

// How the update framework fetches: https only, peer and host checked,
// no redirects, a user agent, time limits and a size cap.
struct FetchOptions {
    std::string userAgent;
    std::size_t maxBytes = 0;
    std::chrono::seconds connectWithin{15};
    std::chrono::seconds finishWithin{300};
    // The certificates to trust in place of the system's (for tests).
    std::optional<std::filesystem::path> caFile;
};

// What a fetch gave: the body of a 200 answer, or a sentence for the
// person saying why there is none (not https, no answer in time, a
// redirect, another status, larger than the cap, a certificate that does
// not check).
struct Fetched {
    std::optional<std::string> body;
    std::string problem;
};

// Blocks: call it off the main thread.
Fetched fetchHTTPS(const std::string& url, const FetchOptions& options);

}  // namespace plumeo
