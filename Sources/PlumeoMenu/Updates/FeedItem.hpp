#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plumeo {

// One entry of an update feed, as the rule of trust sees it: the addresses
// it would make the app fetch or open.
class FeedItem {
public:
    virtual ~FeedItem() = default;
    // The entry's download, when it has one.
    virtual std::optional<std::string> fileURL() const = 0;
    // Its release-notes page, its full release-notes page and its
    // information page, in this order, only those it has.
    virtual std::vector<std::string> linkedPages() const = 0;
    // Its partial updates.
    virtual std::vector<const FeedItem*> deltaItems() const = 0;
};

}  // namespace plumeo
