#pragma once

#include "PlumeoMenu/Updates/FeedItem.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plumeo {

// The update feed: one JSON object,
// {"items":[{"version","build","url","length","edSignature",
//   "releaseNotesURL","fullReleaseNotesURL","infoURL",
//   "deltas":[{"fromBuild","url","length","edSignature"}]}]}.
struct UpdateFeed {
    struct Delta final : FeedItem {
        long long fromBuild = 0;
        std::string url;
        long long length = 0;
        std::string edSignature;  // base64 of the Ed25519 signature of the download's bytes

        std::optional<std::string> fileURL() const override { return url; }
        std::vector<std::string> linkedPages() const override { return {}; }
        std::vector<const FeedItem*> deltaItems() const override { return {}; }
        // Member by member (the interface has nothing to compare).
        bool operator==(const Delta& other) const;
    };

    struct Entry final : FeedItem {
        std::string version;  // shown to the person, "1.3.0"
        long long build = 0;  // compared with the running CFBundleVersion
        std::optional<std::string> url;
        long long length = 0;
        std::string edSignature;
        std::optional<std::string> releaseNotesURL;
        std::optional<std::string> fullReleaseNotesURL;
        std::optional<std::string> infoURL;
        std::vector<Delta> deltas;

        std::optional<std::string> fileURL() const override { return url; }
        std::vector<std::string> linkedPages() const override;
        std::vector<const FeedItem*> deltaItems() const override;
        bool operator==(const Entry& other) const;
    };

    std::vector<Entry> items;

    // The feed from its text, read strictly (nlohmann/json): numbers only
    // as JSON integers in range, texts as texts, unknown members ignored.
    // A sentence for the person when it cannot be read.
    static std::variant<UpdateFeed, std::string> read(std::string_view text);

    // The entries, as the rule of trust takes them.
    std::vector<const FeedItem*> feedItems() const;
    // The entry with the highest build above the running one; nothing when
    // none is higher (never a downgrade, never the same build).
    const Entry* newest(long long runningBuild) const;
};

}  // namespace plumeo
