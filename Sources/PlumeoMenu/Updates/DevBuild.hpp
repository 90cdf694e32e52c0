#pragma once

#include "Platform/InfoDictionary.hpp"

#include <optional>
#include <string>

namespace plumeo {

// A development build: its build number and the source commit it was made
// from, as the information dictionary names them.
struct DevBuild {
    std::string number;
    std::string commit;

    // The information-dictionary key of the commit.
    static constexpr const char* commitKey = "PMPDevCommit";

    // A development build when the dictionary holds a commit that is not
    // empty and a build number ("CFBundleVersion"); nothing otherwise.
    static std::optional<DevBuild> from(const platform::InfoDictionary& info);

    bool operator==(const DevBuild&) const = default;
};

}  // namespace plumeo
