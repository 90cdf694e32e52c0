#pragma once

#include "Platform/InfoDictionary.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace relayo {

// Which build a program that embeds the agent is, as its information
// dictionary's "RLOFlavor" says, and what differs between the builds.
enum class Flavor { production, staging, dev };

inline constexpr std::array<Flavor, 3> allFlavors{Flavor::production, Flavor::staging, Flavor::dev};

// "production", "staging" or "dev".
std::string_view rawValue(Flavor flavor);
// The flavour of that exact text, if any.
std::optional<Flavor> flavorFromRawValue(std::string_view text);

// The dictionary's flavour; staging when "RLOFlavor" is missing or names
// none (case counts).
Flavor flavorOf(const platform::InfoDictionary& bundle);

// The agent server's absolute https base address for the flavour, set
// when the build is configured.
std::string apiBaseURL(Flavor flavor);

// "DEV" for a development build.
std::optional<std::string> badge(Flavor flavor);

// A development build's own crash-report cache: the bundle identifier in
// the user's caches folder (not created here).
std::optional<std::filesystem::path> crashReportCache(Flavor flavor, const std::string& bundleIdentifier);

// The dictionary key of the update feed's address.
inline constexpr const char* updateFeedKey = "PMPUpdateFeed";

// Whether the program updates itself: its dictionary holds a text, even an
// empty one, under the update feed's key.
bool updatesItself(const platform::InfoDictionary& bundle);

// The line at the top of a development build's menu, as "DEV build 57 ·
// 1a2b3c4 · <server host>"; nothing for other builds.
std::optional<std::string> menuHeading(const platform::InfoDictionary& bundle);

}  // namespace relayo
