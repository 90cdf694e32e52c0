/*
 * Checks how an update source is read from an information dictionary and which feed entries it
 * then trusts. The first tests write a dictionary to a file and read it back through
 * InfoDictionary; an unusable key or feed address gives no source at all. The later tests
 * construct an UpdateSource directly and hand it a tree of fake entries. Trust is one answer for
 * the whole list: a single bad download, page or nested delta makes it false.
 */
#include "PlumeoMenu/Updates/UpdateSource.hpp"

#include "Support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace plumeo {
namespace {

using testing_support::TemporaryFolder;
using testing_support::writeFile;

// Both values are good. Apart from the text that is not JSON, a refused case below spoils one of
// them and keeps the other, so it is clear which one cost the source.
const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";  // 32 bytes
const std::string feed = "https://updates.example.com/plumeo/feed.json";

// The text is written as it stands, so a case can also pass something that is not JSON.
std::optional<UpdateSource> sourceFrom(const std::string& dictionary) {
    TemporaryFolder folder;
    writeFile(folder.path() / "Info.json", dictionary);
    return UpdateSource::from(platform::InfoDictionary::at(folder.path() / "Info.json"));
}

// The dictionary's text with the two values, each left out when null.
std::string dictionary(const nlohmann::json& publicKey, const nlohmann::json& feedAddress,
                       const nlohmann::json& more = {}) {
    // A null "more" becomes an empty object, so the text is still a dictionary, {}, when both
    // values are left out too.
    nlohmann::json object = more.is_null() ? nlohmann::json::object() : more;
    if (!publicKey.is_null()) object["PMPUpdatePublicKey"] = publicKey;
    if (!feedAddress.is_null()) object["PMPUpdateFeed"] = feedAddress;
    return object.dump();
}

// Accepted addresses come back exactly as written, capitals and ":443" included. A value of the
// wrong type, such as the number 32 for the key or an array around the feed, gives no source
// rather than an error.
TEST(UpdateSource, FromTheInformationDictionary) {
    // A default-made json is null, which dictionary() takes as "leave this entry out"; an empty
    // string is written instead.
    const nlohmann::json none;
    const struct {
        std::string dictionary;
        std::optional<UpdateSource> source;
    } cases[] = {
        {dictionary(key, feed), UpdateSource{feed, false}},
        {dictionary(key, "HTTPS://Updates.Example.COM:443/feed.json"),
         UpdateSource{"HTTPS://Updates.Example.COM:443/feed.json", false}},
        {dictionary(key, "https://updates.example.com:8443/feed.json"),
         UpdateSource{"https://updates.example.com:8443/feed.json", false}},
        // A key that cannot verify anything means no update checking.
        {dictionary(none, feed), std::nullopt},
        {dictionary("", feed), std::nullopt},
        {dictionary(std::string(42, 'A') + "==", feed), std::nullopt},  // 31 bytes
        {dictionary(std::string(44, 'A'), feed), std::nullopt},         // 33 bytes
        {dictionary("not a key", feed), std::nullopt},
        {dictionary(key + "\n", feed), std::nullopt},
        {dictionary(32, feed), std::nullopt},
        // Only an absolute https address with a host is a feed.
        {dictionary(key, none), std::nullopt},
        {dictionary(key, ""), std::nullopt},
        {dictionary(key, "not an address"), std::nullopt},
        {dictionary(key, "updates.example.com/feed.json"), std::nullopt},
        {dictionary(key, "http://updates.example.com/feed.json"), std::nullopt},
        {dictionary(key, "ftp://updates.example.com/feed.json"), std::nullopt},
        {dictionary(key, "https:///x"), std::nullopt},
        {dictionary(key, "https:x"), std::nullopt},
        {dictionary(key, "https:/updates.example.com/feed.json"), std::nullopt},
        {dictionary(key, "https://"), std::nullopt},
        {dictionary(key, nlohmann::json::array({feed})), std::nullopt},
        {"not JSON", std::nullopt},
    };
    for (const auto& each : cases) EXPECT_EQ(sourceFrom(each.dictionary), each.source) << each.dictionary;
}

// Both a CFBundleVersion and a PMPDevCommit that is not empty are needed. The key and feed are
// good in each case, so there is a source even where the answer is false.
TEST(UpdateSource, OnlyADevelopmentBuildChecksWhenOpened) {
    const struct {
        // The json library reads a list of name and value pairs as an object, not as nested
        // arrays.
        nlohmann::json more;
        bool checksWhenOpened;
    } cases[] = {
        {{{"CFBundleVersion", "345"}, {"PMPDevCommit", "0123abcdef"}}, true},
        {{{"CFBundleVersion", "345"}}, false},
        {{{"CFBundleVersion", "345"}, {"PMPDevCommit", ""}}, false},
        {{{"PMPDevCommit", "0123abcdef"}}, false},
    };
    for (const auto& each : cases) {
        const auto source = sourceFrom(dictionary(key, feed, each.more));
        ASSERT_TRUE(source) << each.more;
        EXPECT_EQ(source->checksWhenOpened, each.checksWhenOpened) << each.more;
    }
}

// A feed entry with what the rule of trust looks at.
struct Item final : FeedItem {
    // With the defaults, an Item made from a path alone is an entry with a download, no pages and
    // no deltas; nullopt makes one without a download.
    Item(std::optional<std::string> file, std::vector<std::string> pages = {}, std::vector<Item> deltas = {})
        : file(std::move(file)), pages(std::move(pages)), deltas(std::move(deltas)) {}

    std::optional<std::string> file;
    std::vector<std::string> pages;
    std::vector<Item> deltas;

    std::optional<std::string> fileURL() const override { return file; }
    std::vector<std::string> linkedPages() const override { return pages; }
    // The pointers lead into this Item's own vector, so they hold only while the Item lives and
    // its deltas stay unchanged.
    std::vector<const FeedItem*> deltaItems() const override {
        std::vector<const FeedItem*> items;
        for (const auto& delta : deltas) items.push_back(&delta);
        return items;
    }
};

// The result points into items, which must outlive it. A temporary list passed here lives to the
// end of the full expression, long enough for the trusts call around it.
std::vector<const FeedItem*> pointers(const std::vector<Item>& items) {
    std::vector<const FeedItem*> result;
    for (const auto& item : items) result.push_back(&item);
    return result;
}

// These paths lie outside the feed's own /plumeo folder, so the trusted cases show that the folder
// need not match.
std::string on(const std::string& path) { return "https://updates.example.com/" + path; }

// Scheme, host and port must match the feed's. Capitals in the host do not matter and a written
// 443 equals no port, while 8443 is another site. Anything before an "@", even nothing, rules an
// address out. The same holds for pages, deltas and a delta's deltas, and an entry without a
// download fails even if its page is fine.
TEST(UpdateSource, TrustsOnlyEntriesOnTheFeedsOwnSite) {
    const struct {
        const char* what;
        std::vector<Item> items;
        bool trusted;
    } cases[] = {
        {"an empty feed", {}, true},
        {"everything on the site",
         {Item(on("2.0.tar"), {on("notes/2.0.html"), on("notes/all.html"), on("info")},
               {Item(on("2.0-from-1.9.tar")), Item(on("2.0-from-1.8.tar"))}),
          Item(on("1.9.tar"))},
         true},
        {"the host in capitals and the port written out", {Item("HTTPS://Updates.EXAMPLE.com:443/2.0.tar")}, true},
        {"a download over http", {Item("http://updates.example.com/2.0.tar")}, false},
        {"a download over http on port 443", {Item("http://updates.example.com:443/2.0.tar")}, false},
        {"a user name", {Item("https://maker@updates.example.com/2.0.tar")}, false},
        {"an empty user name", {Item("https://@updates.example.com/2.0.tar")}, false},
        {"a password", {Item("https://:secret@updates.example.com/2.0.tar")}, false},
        {"another port", {Item("https://updates.example.com:8443/2.0.tar")}, false},
        {"another host", {Item("https://example.com/2.0.tar")}, false},
        {"a download that is not an address", {Item("not an address")}, false},
        {"a download without a scheme", {Item("updates.example.com/2.0.tar")}, false},
        {"a host that does not follow two slashes", {Item("https:///updates.example.com/2.0.tar")}, false},
        {"no download", {Item(std::nullopt, {on("info")})}, false},
        {"release notes on another host", {Item(on("2.0.tar"), {"https://notes.example.com/2.0.html"})}, false},
        {"an information page over http", {Item(on("2.0.tar"), {on("notes"), "http://updates.example.com/info"})},
         false},
        {"a page with a password", {Item(on("2.0.tar"), {"https://a:b@updates.example.com/notes"})}, false},
        {"a delta on another host",
         {Item(on("2.0.tar"), {}, {Item(on("2.0-from-1.9.tar")), Item("https://cdn.example.net/2.0-from-1.8.tar")})},
         false},
        {"a delta without a download", {Item(on("2.0.tar"), {}, {Item(std::nullopt)})}, false},
        {"a delta's delta on another host",
         {Item(on("2.0.tar"), {}, {Item(on("2.0-from-1.9.tar"), {}, {Item("https://cdn.example.net/x.tar")})})},
         false},
        {"one bad entry after a good one", {Item(on("2.0.tar")), Item("https://cdn.example.net/1.9.tar")}, false},
    };
    const UpdateSource source{feed, false};
    for (const auto& each : cases) EXPECT_EQ(source.trusts(pointers(each.items)), each.trusted) << each.what;
}

// An entry that names no port means 443 and is refused here, just like one that writes 443 out.
TEST(UpdateSource, AFeedOnAnotherPortHoldsEntriesToThatPort) {
    const UpdateSource source{"https://updates.example.com:8443/feed.json", false};
    EXPECT_TRUE(source.trusts(pointers({Item("https://UPDATES.example.com:8443/2.0.tar")})));
    EXPECT_FALSE(source.trusts(pointers({Item(on("2.0.tar"))})));
    EXPECT_FALSE(source.trusts(pointers({Item("https://updates.example.com:443/2.0.tar")})));
}

// Entries on the same plain http site as the feed would be fetched and
// shown unprotected: such a feed trusts nothing.
TEST(UpdateSource, AFeedOverHTTPTrustsNoEntry) {
    // Built by hand because UpdateSource::from gives no source for an http feed; trusts has to
    // refuse by itself as well.
    const UpdateSource source{"http://updates.example.com/feed.json", false};
    EXPECT_FALSE(source.trusts(pointers({Item("http://updates.example.com/2.0.tar")})));
    EXPECT_FALSE(source.trusts(pointers({Item(on("2.0.tar"))})));
    // With no entries there is nothing to refuse, so even this feed answers true.
    EXPECT_TRUE(source.trusts({}));
}

}  // namespace
}  // namespace plumeo
