/*
 * Turns the JSON text of an update feed into entries and their deltas, or into one sentence saying
 * why it cannot be read. Reading goes down from the document to its items and their deltas, each
 * object wrapped in a Members that checks a value's type before handing it over. The first fault
 * throws Unreadable, which ends the reading, so one bad item refuses the whole feed. Once read, a
 * feed can pick its newest entry and list its contents as FeedItem pointers into its own storage.
 */
#include "PlumeoMenu/Updates/UpdateFeed.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <tuple>

namespace plumeo {
namespace {

using nlohmann::json;

// Why the feed cannot be read, in words for the person; thrown only within
// this file.
struct Unreadable {
    // Completes a sentence that read begins and ends, so it has no full stop: "item 2 has no
    // “version”".
    std::string why;
};

// The members of one object of the feed, read by name; `what` names the
// object in the sentences ("item 2", "delta 1 of item 2").
class Members {
public:
    Members(const json& object, std::string what) : object_(object), what_(std::move(what)) {
        if (!object_.is_object()) throw Unreadable{what_ + " is not an object"};
    }

    bool has(const char* name) const { return object_.contains(name); }

    std::string text(const char* name) const {
        const auto& value = member(name);
        if (!value.is_string()) throw Unreadable{quoted(name) + " of " + what_ + " is not text"};
        return value.get<std::string>();
    }

    std::optional<std::string> optionalText(const char* name) const {
        // Only a member left out gives nothing; one that is there but null is refused as not text.
        if (!has(name)) return std::nullopt;
        return text(name);
    }

    long long number(const char* name, bool mayBeNegative = true) const {
        const auto& value = member(name);
        if (!value.is_number_integer()) throw Unreadable{quoted(name) + " of " + what_ + " is not a whole number"};
        // The parser keeps large positive numbers unsigned, and get would wrap them:
        // 9223372036854775808, one past the largest long long, would come out negative.
        if (value.is_number_unsigned() &&
            value.get<unsigned long long>() > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
            throw Unreadable{quoted(name) + " of " + what_ + " is too large"};
        }
        const auto result = value.get<long long>();
        if (result < 0 && !mayBeNegative) throw Unreadable{quoted(name) + " of " + what_ + " is negative"};
        return result;
    }

    const json& list(const char* name) const {
        const auto& value = member(name);
        if (!value.is_array()) throw Unreadable{quoted(name) + " of " + what_ + " is not a list"};
        return value;
    }

private:
    static std::string quoted(const char* name) { return std::string("the “") + name + "”"; }

    const json& member(const char* name) const {
        // Looked up with find, because operator[] on a const object is undefined for a missing
        // name.
        const auto found = object_.find(name);
        if (found == object_.end()) throw Unreadable{what_ + " has no “" + name + "”"};
        return *found;
    }

    // Not a copy: the parsed document must outlive this object.
    const json& object_;
    std::string what_;
};

// A download's length and signature, which it needs to be checked.
template <typename Download>
void readDownloadChecks(const Members& members, Download& download) {
    download.length = members.number("length", /*mayBeNegative=*/false);
    download.edSignature = members.text("edSignature");
}

UpdateFeed::Delta readDelta(const json& value, const std::string& what) {
    const Members members(value, what);
    UpdateFeed::Delta delta;
    delta.fromBuild = members.number("fromBuild");
    delta.url = members.text("url");
    readDownloadChecks(members, delta);
    return delta;
}

UpdateFeed::Entry readEntry(const json& value, const std::string& what) {
    const Members members(value, what);
    UpdateFeed::Entry entry;
    entry.version = members.text("version");
    entry.build = members.number("build");
    entry.url = members.optionalText("url");
    // An entry without a download has nothing to check, and is never
    // offered; its length and signature may be left out.
    if (entry.url || members.has("length") || members.has("edSignature")) readDownloadChecks(members, entry);
    entry.releaseNotesURL = members.optionalText("releaseNotesURL");
    entry.fullReleaseNotesURL = members.optionalText("fullReleaseNotesURL");
    entry.infoURL = members.optionalText("infoURL");
    if (members.has("deltas")) {
        const auto& deltas = members.list("deltas");
        for (std::size_t index = 0; index < deltas.size(); ++index) {
            // Counted from 1 for the person: the first delta of the second item is "delta 1 of
            // item 2".
            entry.deltas.push_back(readDelta(deltas[index], "delta " + std::to_string(index + 1) + " of " + what));
        }
    }
    return entry;
}

}  // namespace

std::variant<UpdateFeed, std::string> UpdateFeed::read(std::string_view text) {
    try {
        // Without exceptions, bad JSON comes back as a discarded value; a parse exception would
        // slip past the catch below, which takes only Unreadable.
        const auto document = json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (document.is_discarded()) throw Unreadable{"it is not JSON"};
        if (!document.is_object()) throw Unreadable{"it is not a JSON object"};
        // The list belongs to `document`, so it outlives the temporary Members that found it.
        const auto& items = Members(document, "the feed").list("items");
        UpdateFeed feed;
        for (std::size_t index = 0; index < items.size(); ++index) {
            feed.items.push_back(readEntry(items[index], "item " + std::to_string(index + 1)));
        }
        return feed;
    } catch (const Unreadable& unreadable) {
        return "The update feed could not be read: " + unreadable.why + ".";
    }
}

bool UpdateFeed::Delta::operator==(const Delta& other) const {
    return std::tie(fromBuild, url, length, edSignature) ==
           std::tie(other.fromBuild, other.url, other.length, other.edSignature);
}

bool UpdateFeed::Entry::operator==(const Entry& other) const {
    // A new field must be added to both ties, or entries differing only in it compare equal.
    // Deltas must match in order too.
    return std::tie(version, build, url, length, edSignature, releaseNotesURL, fullReleaseNotesURL, infoURL, deltas) ==
           std::tie(other.version, other.build, other.url, other.length, other.edSignature, other.releaseNotesURL,
                    other.fullReleaseNotesURL, other.infoURL, other.deltas);
}

std::vector<std::string> UpdateFeed::Entry::linkedPages() const {
    std::vector<std::string> pages;
    for (const auto* page : {&releaseNotesURL, &fullReleaseNotesURL, &infoURL}) {
        if (*page) pages.push_back(**page);
    }
    return pages;
}

std::vector<const FeedItem*> UpdateFeed::Entry::deltaItems() const {
    std::vector<const FeedItem*> items;
    // Points into `deltas`, so the pointers hold only while this entry lives and its deltas are
    // not changed.
    for (const auto& delta : deltas) items.push_back(&delta);
    return items;
}

std::vector<const FeedItem*> UpdateFeed::feedItems() const {
    std::vector<const FeedItem*> entries;
    for (const auto& entry : items) entries.push_back(&entry);
    return entries;
}

const UpdateFeed::Entry* UpdateFeed::newest(long long runningBuild) const {
    const Entry* newest = nullptr;
    for (const auto& entry : items) {
        // Strictly greater both times: with build 40 running and entries 41, 43 and 43, the first
        // 43 wins. Null when none is newer.
        if (entry.build > runningBuild && (!newest || entry.build > newest->build)) newest = &entry;
    }
    return newest;
}

}  // namespace plumeo
