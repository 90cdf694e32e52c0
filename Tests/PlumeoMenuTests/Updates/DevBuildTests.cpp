#include "PlumeoMenu/Updates/DevBuild.hpp"

#include "Platform/FileSystem.hpp"
#include "Support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace plumeo {
namespace {

using testing_support::TemporaryFolder;
using testing_support::writeFile;

const std::string commit = "0123abcdef0123abcdef0123abcdef0123abcdef";

TEST(DevBuild, FromTheInformationDictionary) {
    const struct {
        std::string dictionary;
        std::optional<DevBuild> build;
    } cases[] = {
        {R"({"CFBundleVersion": "345", "PMPDevCommit": ")" + commit + R"("})", DevBuild{"345", commit}},
        {R"({"CFBundleVersion": "", "PMPDevCommit": "abc"})", DevBuild{"", "abc"}},
        // A release: no commit, or an empty one.
        {R"({"CFBundleVersion": "345"})", std::nullopt},
        {R"({"CFBundleVersion": "345", "PMPDevCommit": ""})", std::nullopt},
        // Without a build number it is no development build either.
        {R"({"PMPDevCommit": ")" + commit + R"("})", std::nullopt},
        // Only text counts.
        {R"({"CFBundleVersion": 345, "PMPDevCommit": ")" + commit + R"("})", std::nullopt},
        {R"({"CFBundleVersion": "345", "PMPDevCommit": 123})", std::nullopt},
        {R"({"CFBundleVersion": "345", "PMPDevCommit": null})", std::nullopt},
        {R"(["CFBundleVersion", "PMPDevCommit"])", std::nullopt},
        {"not JSON", std::nullopt},
    };
    for (const auto& each : cases) {
        TemporaryFolder folder;
        writeFile(folder.path() / "Info.json", each.dictionary);
        EXPECT_EQ(DevBuild::from(platform::InfoDictionary::at(folder.path() / "Info.json")), each.build)
            << each.dictionary;
    }
}

TEST(DevBuild, NoneWithoutADictionary) {
    TemporaryFolder folder;
    EXPECT_EQ(DevBuild::from(platform::InfoDictionary::at(folder.path() / "Info.json")), std::nullopt);
    EXPECT_STREQ(DevBuild::commitKey, "PMPDevCommit");
}

// The dictionary the build puts beside the programs: a JSON object that
// names the maker's site, and a development build's commit only when there
// is one (an empty commit would count as present).
TEST(InformationDictionary, TheBuildWritesTheKeysTheMenuReads) {
    const auto file = std::filesystem::path(PELMORA_PLUMEO_PATH).parent_path() / "Info.json";
    const auto contents = platform::readWholeFile(file).value_or("");
    const auto dictionary = nlohmann::json::parse(contents, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(dictionary.is_object()) << contents;
    ASSERT_TRUE(dictionary.contains("PMPWebsite")) << contents;
    EXPECT_TRUE(dictionary["PMPWebsite"].get<std::string>().starts_with("https://")) << contents;
    if (dictionary.contains("PMPDevCommit")) {
        EXPECT_NE(dictionary["PMPDevCommit"], "") << contents;
    }
    EXPECT_EQ(DevBuild::from(platform::InfoDictionary::at(file)).has_value(), dictionary.contains("PMPDevCommit"));
}

}  // namespace
}  // namespace plumeo
