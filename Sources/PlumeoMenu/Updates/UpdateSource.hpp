#pragma once

#include "Platform/InfoDictionary.hpp"
#include "PlumeoMenu/Updates/FeedItem.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plumeo {

// Where the update feed is, and whether its entries may be trusted: every
// download and every page an entry points to must lie on the feed's own
// site (scheme, host and port), without a user name or password.
struct UpdateSource {
    std::string feed;
    bool checksWhenOpened = false;  // development builds check once at launch

    static constexpr std::string_view userAgent = "Pelmora Plumeo";
    // The information dictionary's keys of the feed's address and of the
    // public key that verifies signed updates.
    static constexpr const char* feedKey = "PMPUpdateFeed";
    static constexpr const char* publicKeyKey = "PMPUpdatePublicKey";

    // A usable source: the public key decodes to exactly 32 bytes
    // (decodePublicKey) and the feed is an absolute https address with a
    // host. Nothing otherwise: then the app has no update checking.
    static std::optional<UpdateSource> from(const platform::InfoDictionary& info);

    // Whether the whole list may be offered; an empty list may.
    bool trusts(const std::vector<const FeedItem*>& items) const;

    bool operator==(const UpdateSource&) const = default;
};

}  // namespace plumeo
