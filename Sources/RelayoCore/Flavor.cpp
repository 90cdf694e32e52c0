/*
 * Turns the flavour text of a program's dictionary into the enum and picks what depends on it: the
 * server, the badge, the crash-report cache and the menu heading. The heading reads the flavour
 * through `flavorOf`, where a missing or unknown text counts as staging, so a program shows it
 * only when its text is exactly "dev".
 */
#include "RelayoCore/Flavor.hpp"

#include "Platform/Unicode.hpp"
#include "Platform/UserFolders.hpp"

#include <vector>

namespace relayo {

std::string_view rawValue(Flavor flavor) {
    switch (flavor) {
    case Flavor::production:
        return "production";
    case Flavor::staging:
        return "staging";
    // Leaves the switch so that the function ends in a return whatever the value.
    case Flavor::dev:
        break;
    }
    return "dev";
}

std::optional<Flavor> flavorFromRawValue(std::string_view text) {
    // Compares with what `rawValue` gives, so the two directions cannot drift apart.
    for (const Flavor flavor : allFlavors) {
        if (rawValue(flavor) == text) return flavor;
    }
    return std::nullopt;
}

Flavor flavorOf(const platform::InfoDictionary& bundle) {
    const auto text = bundle.string("RLOFlavor");
    return text ? flavorFromRawValue(*text).value_or(Flavor::staging) : Flavor::staging;
}

std::string apiBaseURL(Flavor flavor) {
    // Checked when the build was configured: absolute https addresses.
    switch (flavor) {
    case Flavor::production:
        return RELAYO_PRODUCTION_SERVER;
    case Flavor::staging:
        return RELAYO_STAGING_SERVER;
    case Flavor::dev:
        break;
    }
    return RELAYO_DEV_SERVER;
}

std::optional<std::string> badge(Flavor flavor) {
    if (flavor == Flavor::dev) return "DEV";
    return std::nullopt;
}

std::optional<std::filesystem::path> crashReportCache(Flavor flavor, const std::string& bundleIdentifier) {
    if (flavor != Flavor::dev) return std::nullopt;
    return platform::cachesFolder() / bundleIdentifier;
}

bool updatesItself(const platform::InfoDictionary& bundle) { return bundle.string(updateFeedKey).has_value(); }

std::optional<std::string> menuHeading(const platform::InfoDictionary& bundle) {
    if (flavorOf(bundle) != Flavor::dev) return std::nullopt;
    std::string heading = "DEV build " + bundle.string("CFBundleVersion").value_or("");
    if (const auto commit = bundle.string("RLOCommit")) {
        // Cut by whole characters as a reader sees them, so that none is split: "1a2b3c4d5e"
        // becomes "1a2b3c4", and a shorter commit stays whole.
        const std::vector<std::string> characters = platform::graphemeClusters(*commit);
        heading += " · ";
        for (std::size_t index = 0; index < characters.size() && index < 7; ++index) heading += characters[index];
    }
    // The configuration gave the development server's host.
    return heading + " · " + RELAYO_DEV_SERVER_HOST;
}

}  // namespace relayo
