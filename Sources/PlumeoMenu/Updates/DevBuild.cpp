/*
 * Tells a development build from any other by its commit: without one, the build number is not
 * even looked up.
 */
#include "PlumeoMenu/Updates/DevBuild.hpp"

namespace plumeo {

std::optional<DevBuild> DevBuild::from(const platform::InfoDictionary& info) {
    auto commit = info.string(commitKey);
    if (!commit || commit->empty()) return std::nullopt;
    auto number = info.string("CFBundleVersion");
    if (!number) return std::nullopt;
    return DevBuild{std::move(*number), std::move(*commit)};
}

}  // namespace plumeo
