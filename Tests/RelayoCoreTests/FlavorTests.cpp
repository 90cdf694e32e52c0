/*
 * Checks how a flavour is read from a bundle's information dictionary and what follows from it:
 * the server address, the badge, the crash report cache, self-update and the menu heading. Tests
 * write a small JSON dictionary into a temporary folder and pass what is read back to the
 * functions under test. The expected headings take their host from the address function itself, so
 * a new development server needs no edit here.
 */
#include "RelayoCore/Flavor.hpp"

#include "Support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>

using relayo::Flavor;
using testing_support::TemporaryFolder;

namespace {

class FlavorTest : public testing::Test {
protected:
    TemporaryFolder folder;

    // The counter goes up before it is used, so one test gets Info-1.json, then Info-2.json, and
    // no dictionary overwrites an earlier one.
    platform::InfoDictionary bundle(const nlohmann::json& dictionary) {
        const auto file = folder.path() / ("Info-" + std::to_string(++made) + ".json");
        testing_support::writeFile(file, dictionary.dump());
        return platform::InfoDictionary::at(file);
    }

    // The host of the development server, read from its address.
    static std::string devHost() {
        const std::string address = relayo::apiBaseURL(Flavor::dev);
        // Cuts the length of the scheme without looking at it; EachFlavourHasItsOwnHttpsServer
        // checks that it is there. A rest such as "host:8080/" then ends at the colon.
        const std::string rest = address.substr(std::string("https://").size());
        return rest.substr(0, rest.find_first_of(":/"));
    }

private:
    int made = 0;
};

}  // namespace

TEST_F(FlavorTest, TheBundleNamesItsFlavourExactlyElseItIsStaging) {
    EXPECT_EQ(relayo::flavorOf(bundle({{"RLOFlavor", "production"}})), Flavor::production);
    EXPECT_EQ(relayo::flavorOf(bundle({{"RLOFlavor", "dev"}})), Flavor::dev);
    EXPECT_EQ(relayo::flavorOf(bundle({{"RLOFlavor", "staging"}})), Flavor::staging);
    // A missing key, another letter case, a number and an empty text all fall back to staging,
    // which shows no badge.
    for (const nlohmann::json& dictionary : {nlohmann::json::object(), nlohmann::json{{"RLOFlavor", "Production"}},
                                             nlohmann::json{{"RLOFlavor", 1}}, nlohmann::json{{"RLOFlavor", ""}}}) {
        const auto flavor = relayo::flavorOf(bundle(dictionary));
        EXPECT_EQ(flavor, Flavor::staging) << dictionary;
        EXPECT_EQ(relayo::badge(flavor), std::nullopt);
    }
    EXPECT_EQ(relayo::flavorOf(platform::InfoDictionary::at(folder.path() / "missing.json")), Flavor::staging);
}

TEST_F(FlavorTest, RawValuesInOrder) {
    std::string names;
    for (const Flavor flavor : relayo::allFlavors) {
        names += std::string(relayo::rawValue(flavor)) + " ";
        EXPECT_EQ(relayo::flavorFromRawValue(relayo::rawValue(flavor)), flavor);
    }
    EXPECT_EQ(names, "production staging dev ");
    EXPECT_EQ(relayo::flavorFromRawValue("DEV"), std::nullopt);
}

TEST_F(FlavorTest, EachFlavourHasItsOwnHttpsServer) {
    // Equal addresses would merge in the set, so three entries prove that no two flavours share a
    // server.
    std::set<std::string> addresses;
    for (const Flavor flavor : relayo::allFlavors) {
        const std::string address = relayo::apiBaseURL(flavor);
        EXPECT_TRUE(address.starts_with("https://")) << address;
        EXPECT_TRUE(address.ends_with("/")) << address;
        addresses.insert(address);
    }
    EXPECT_EQ(addresses.size(), 3u);
    EXPECT_EQ(relayo::badge(Flavor::dev), "DEV");
}

TEST_F(FlavorTest, ADevelopmentBuildHasItsOwnCrashReportCache) {
    testing_support::ScopedEnvironment caches("XDG_CACHE_HOME", (folder.path() / "caches").string());
    EXPECT_EQ(relayo::crashReportCache(Flavor::dev, "co.pelmora.Host"), folder.path() / "caches" / "co.pelmora.Host");
    // Asking for the path must not create the folder.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "caches"));
    EXPECT_EQ(relayo::crashReportCache(Flavor::production, "co.pelmora.Host"), std::nullopt);
    EXPECT_EQ(relayo::crashReportCache(Flavor::staging, "co.pelmora.Host"), std::nullopt);

    // A relative XDG_CACHE_HOME is ignored, and the path falls back to .cache under HOME.
    testing_support::ScopedEnvironment relative("XDG_CACHE_HOME", "caches");
    testing_support::ScopedEnvironment home("HOME", folder.path().string());
    EXPECT_EQ(relayo::crashReportCache(Flavor::dev, "id"), folder.path() / ".cache" / "id");
}

TEST_F(FlavorTest, UpdatesItselfWhenTheFeedKeyHoldsAnyText) {
    // An empty text still counts; null does not, nor does a missing key.
    EXPECT_TRUE(relayo::updatesItself(bundle({{"PMPUpdateFeed", ""}})));
    EXPECT_TRUE(relayo::updatesItself(bundle({{"PMPUpdateFeed", "https://pelmora.co/feed"}})));
    EXPECT_FALSE(relayo::updatesItself(bundle({{"PMPUpdateFeed", nullptr}})));
    EXPECT_FALSE(relayo::updatesItself(bundle(nlohmann::json::object())));
}

TEST_F(FlavorTest, TheMenuHeadingOfADevelopmentBuild) {
    const std::string dot = " \u00b7 ";
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    EXPECT_EQ(relayo::menuHeading(bundle({{"RLOFlavor", "dev"}, {"CFBundleVersion", "57"}, {"RLOCommit", commit}})),
              "DEV build 57" + dot + "0123456" + dot + devHost());
    EXPECT_EQ(relayo::menuHeading(bundle({{"RLOFlavor", "dev"}, {"CFBundleVersion", "57"}})),
              "DEV build 57" + dot + devHost());
    // The number 57 is not text, so the build stays blank and its space remains. A commit shorter
    // than seven characters is kept whole.
    EXPECT_EQ(relayo::menuHeading(bundle({{"RLOFlavor", "dev"}, {"CFBundleVersion", 57}, {"RLOCommit", "abc"}})),
              "DEV build " + dot + "abc" + dot + devHost());
    // The seven are characters as a reader sees them: each e with its combining accent counts
    // once, so four of them and xyz make seven, and w is cut.
    EXPECT_EQ(relayo::menuHeading(bundle({{"RLOFlavor", "dev"}, {"RLOCommit", "e\u0301e\u0301e\u0301e\u0301xyzw"}})),
              "DEV build " + dot + "e\u0301e\u0301e\u0301e\u0301xyz" + dot + devHost());
    EXPECT_EQ(relayo::menuHeading(bundle({{"RLOFlavor", "staging"}, {"CFBundleVersion", "57"}})), std::nullopt);
    EXPECT_FALSE(devHost().empty());
}
