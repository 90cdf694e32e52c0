#pragma once

#include <optional>
#include <string>

namespace plumeo {

// A security policy confining the app kept a folder closed (EPERM).
struct PrivacyRefusal {
    std::string folder;  // the folder's name, e.g. "Downloads"

    // A refusal for EPERM; nothing for any other error code.
    static std::optional<PrivacyRefusal> of(int errorCode, const std::string& folder);

    std::string reply() const;

    // What to tell when reading the named folder failed with the error:
    // the privacy sentence for EPERM, else the error's own words.
    static std::string reply(int errorCode, const std::string& folder);

    friend bool operator==(const PrivacyRefusal&, const PrivacyRefusal&) = default;
};

}  // namespace plumeo
