/*
 * Checks how UpdateFeed::read turns JSON text into a feed or into a sentence naming the first
 * problem, and how a feed and its entries are then queried. The reading tests compare whole
 * entries with ones built by small helpers, so a member that is filled by mistake fails as well as
 * one that is lost. The last two tests build their entries by hand and need no JSON. Several of
 * their results are pointers into the feed or entry, so they are compared by address.
 */
#include "PlumeoMenu/Updates/UpdateFeed.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plumeo {
namespace {

// Sets just the two members every entry must have. The others keep their defaults, so comparing
// with such an entry also checks that absent members were left alone.
UpdateFeed::Entry entry(std::string version, long long build) {
    UpdateFeed::Entry result;
    result.version = std::move(version);
    result.build = build;
    return result;
}

UpdateFeed::Delta delta(long long fromBuild, std::string url, long long length, std::string edSignature) {
    UpdateFeed::Delta result;
    result.fromBuild = fromBuild;
    result.url = std::move(url);
    result.length = length;
    result.edSignature = std::move(edSignature);
    return result;
}

// Gives the entries of a text that should be readable. If it is not, the test is marked as failed
// and goes on with an empty list, so even a case that expects no entries cannot pass by accident.
// ADD_FAILURE is used because the ASSERT macros cannot stand in a function that returns a value.
std::vector<UpdateFeed::Entry> entriesOf(std::string_view text) {
    auto feed = UpdateFeed::read(text);
    if (auto* sentence = std::get_if<std::string>(&feed)) {
        ADD_FAILURE() << *sentence << "\n" << text;
        return {};
    }
    return std::get<UpdateFeed>(feed).items;
}

TEST(UpdateFeed, ReadsEveryMember) {
    // The values sit at the edges of what is accepted: the largest 64-bit signed build, a negative
    // build, an empty version, and a delta with length 0 and an empty signature. Reading checks
    // the kind of a value, not whether it makes sense.
    const auto items = entriesOf(R"({
        "title": "Pelmora Plumeo",
        "items": [
            {"version": "2.0", "build": 200, "url": "https://u.example.com/2.0.tar", "length": 4096,
             "edSignature": "c2ln", "releaseNotesURL": "https://u.example.com/notes/2.0",
             "fullReleaseNotesURL": "https://u.example.com/notes", "infoURL": "https://u.example.com/",
             "channel": "beta",
             "deltas": [
                 {"fromBuild": 190, "url": "https://u.example.com/d190.tar", "length": 12, "edSignature": "ZA=="},
                 {"fromBuild": 180, "url": "https://u.example.com/d180.tar", "length": 0, "edSignature": ""}
             ]},
            {"version": "1.9 beta", "build": 9223372036854775807, "deltas": []},
            {"version": "", "build": -1}
        ]
    })");
    auto full = entry("2.0", 200);
    full.url = "https://u.example.com/2.0.tar";
    full.length = 4096;
    full.edSignature = "c2ln";
    full.releaseNotesURL = "https://u.example.com/notes/2.0";
    full.fullReleaseNotesURL = "https://u.example.com/notes";
    full.infoURL = "https://u.example.com/";
    full.deltas = {delta(190, "https://u.example.com/d190.tar", 12, "ZA=="),
                   delta(180, "https://u.example.com/d180.tar", 0, "")};
    // The entries keep the order of the feed. The second one has an empty “deltas” in the text and
    // equals an entry that never had any.
    const std::vector<UpdateFeed::Entry> expected = {full, entry("1.9 beta", 9223372036854775807), entry("", -1)};
    EXPECT_EQ(items, expected);
}

TEST(UpdateFeed, MissingOptionalMembersAreAbsent) {
    const struct {
        std::string text;
        std::vector<UpdateFeed::Entry> items;
    } cases[] = {
        {R"({"items": []})", {}},
        {" \n{\"items\":[]}\n", {}},
        {R"({"items": [{"version": "2.0", "build": 200}]})", {entry("2.0", 200)}},
        // Length and signature go with a download, but are read whenever
        // they are there.
        {R"({"items": [{"version": "2.0", "build": 200, "length": 5, "edSignature": "c2ln"}]})",
         {[] {
             // A lambda called on the spot, so that an entry with more than the two required
             // members can be built inside the table.
             auto only = entry("2.0", 200);
             only.length = 5;
             only.edSignature = "c2ln";
             return only;
         }()}},
        {R"({"items": [{"version": "2.0", "build": 200, "infoURL": "https://u.example.com/"}]})",
         {[] {
             auto only = entry("2.0", 200);
             only.infoURL = "https://u.example.com/";
             return only;
         }()}},
    };
    for (const auto& each : cases) EXPECT_EQ(entriesOf(each.text), each.items) << each.text;
}

TEST(UpdateFeed, AnyWrongMemberMakesTheWholeFeedUnreadable) {
    // Pieces of JSON the cases complete. This one is a whole item.
    const std::string good = R"({"version": "2.0", "build": 200})";
    // Members without their braces, so a case can append more before closing the item. Having a
    // “url” is what makes “length” and “edSignature” required.
    const std::string download = R"("version": "2.0", "build": 200, "url": "https://u.example.com/2.0.tar")";
    // Stops inside the open list of deltas. A case adds its deltas, then “]}” closes the list and
    // the item, and another “]}” closes the items and the feed.
    const std::string withDelta = R"({"version": "2.0", "build": 200, "deltas": [)";
    // One wrong member is enough to refuse everything, even beside a good item, and items and
    // deltas are counted from 1. Whole numbers are judged by how they are written, so 200.0 and
    // 2e2 are refused although their value is 200. Of the two oversized builds,
    // 9223372036854775808 is one above the signed 64-bit limit but fits the unsigned one, and is
    // called too large; 100000000000000000000 fits neither and gets the same sentence as a
    // fraction. The byte \xff is not valid UTF-8, so that text does not count as JSON at all.
    const struct {
        std::string text;
        std::string problem;
    } cases[] = {
        {"", "it is not JSON"},
        {"not JSON", "it is not JSON"},
        {R"({"items": []} {})", "it is not JSON"},
        {"{\"items\": [{\"version\": \"\xff\", \"build\": 1}]}", "it is not JSON"},
        {"[]", "it is not a JSON object"},
        {R"("items")", "it is not a JSON object"},
        {"{}", "the feed has no “items”"},
        {R"({"items": {}})", "the “items” of the feed is not a list"},
        {R"({"items": null})", "the “items” of the feed is not a list"},
        {R"({"items": [1]})", "item 1 is not an object"},
        {R"({"items": [)" + good + ", []]}", "item 2 is not an object"},
        {R"({"items": [{"build": 200}]})", "item 1 has no “version”"},
        {R"({"items": [{"version": 2, "build": 200}]})", "the “version” of item 1 is not text"},
        {R"({"items": [{"version": "2.0"}]})", "item 1 has no “build”"},
        {R"({"items": [{"version": "2.0", "build": "200"}]})", "the “build” of item 1 is not a whole number"},
        {R"({"items": [{"version": "2.0", "build": 200.0}]})", "the “build” of item 1 is not a whole number"},
        {R"({"items": [{"version": "2.0", "build": 2e2}]})", "the “build” of item 1 is not a whole number"},
        {R"({"items": [{"version": "2.0", "build": null}]})", "the “build” of item 1 is not a whole number"},
        {R"({"items": [{"version": "2.0", "build": true}]})", "the “build” of item 1 is not a whole number"},
        {R"({"items": [{"version": "2.0", "build": 9223372036854775808}]})", "the “build” of item 1 is too large"},
        {R"({"items": [{"version": "2.0", "build": 100000000000000000000}]})",
         "the “build” of item 1 is not a whole number"},
        {R"({"items": [{"version": "2.0", "build": 200, "url": 5}]})", "the “url” of item 1 is not text"},
        {"{\"items\": [{" + download + "}]}", "item 1 has no “length”"},
        {"{\"items\": [{" + download + R"(, "length": 5}]})", "item 1 has no “edSignature”"},
        {"{\"items\": [{" + download + R"(, "length": -1, "edSignature": ""}]})", "the “length” of item 1 is negative"},
        {"{\"items\": [{" + download + R"(, "length": "5", "edSignature": ""}]})",
         "the “length” of item 1 is not a whole number"},
        {"{\"items\": [{" + download + R"(, "length": 5, "edSignature": 5}]})",
         "the “edSignature” of item 1 is not text"},
        {R"({"items": [{"version": "2.0", "build": 200, "length": 1.5}]})",
         "the “length” of item 1 is not a whole number"},
        {R"({"items": [{"version": "2.0", "build": 200, "releaseNotesURL": null}]})",
         "the “releaseNotesURL” of item 1 is not text"},
        {R"({"items": [{"version": "2.0", "build": 200, "fullReleaseNotesURL": ["x"]}]})",
         "the “fullReleaseNotesURL” of item 1 is not text"},
        {R"({"items": [{"version": "2.0", "build": 200, "infoURL": {}}]})", "the “infoURL” of item 1 is not text"},
        {R"({"items": [{"version": "2.0", "build": 200, "deltas": {}}]})", "the “deltas” of item 1 is not a list"},
        {R"({"items": [)" + withDelta + "1]}]}", "delta 1 of item 1 is not an object"},
        {R"({"items": [)" + withDelta + R"({"url": "https://u.example.com/d", "length": 1, "edSignature": ""}]}]})",
         "delta 1 of item 1 has no “fromBuild”"},
        {R"({"items": [)" + good + ", " + withDelta +
             R"({"fromBuild": 1, "url": "https://u.example.com/d", "length": 1, "edSignature": ""},
                 {"fromBuild": 1.5, "url": "https://u.example.com/d", "length": 1, "edSignature": ""}]}]})",
         "the “fromBuild” of delta 2 of item 2 is not a whole number"},
        {R"({"items": [)" + withDelta + R"({"fromBuild": 1, "length": 1, "edSignature": ""}]}]})",
         "delta 1 of item 1 has no “url”"},
        {R"({"items": [)" + withDelta + R"({"fromBuild": 1, "url": "https://u.example.com/d", "edSignature": ""}]}]})",
         "delta 1 of item 1 has no “length”"},
        {R"({"items": [)" + withDelta + R"({"fromBuild": 1, "url": "https://u.example.com/d", "length": -5,
             "edSignature": ""}]}]})",
         "the “length” of delta 1 of item 1 is negative"},
        {R"({"items": [)" + withDelta + R"({"fromBuild": 1, "url": "https://u.example.com/d", "length": 1}]}]})",
         "delta 1 of item 1 has no “edSignature”"},
    };
    for (const auto& each : cases) {
        const auto feed = UpdateFeed::read(each.text);
        // Has to stop the test on a mismatch, because std::get on the next line would throw if a
        // feed had been read.
        ASSERT_TRUE(std::holds_alternative<std::string>(feed)) << each.text;
        // The table holds only the middle of the sentence; the beginning and the full stop are the
        // same for every case.
        EXPECT_EQ(std::get<std::string>(feed), "The update feed could not be read: " + each.problem + ".") << each.text;
    }
}

TEST(UpdateFeed, AnEntryNamesItsPagesInOrderAndItsDeltas) {
    const std::string notes = "https://u.example.com/notes/2.0", allNotes = "https://u.example.com/notes",
                      info = "https://u.example.com/info";
    auto item = entry("2.0", 200);
    EXPECT_EQ(item.linkedPages(), std::vector<std::string>{});
    // Set before the release notes on purpose: the pages come out as release notes, full release
    // notes, info, whatever order they were assigned in, and absent ones leave no gap.
    item.infoURL = info;
    item.releaseNotesURL = notes;
    EXPECT_EQ(item.linkedPages(), (std::vector<std::string>{notes, info}));
    item.fullReleaseNotesURL = allNotes;
    EXPECT_EQ(item.linkedPages(), (std::vector<std::string>{notes, allNotes, info}));

    item.url = "https://u.example.com/2.0.tar";
    item.deltas = {delta(190, "https://u.example.com/d190.tar", 1, ""),
                   delta(180, "https://u.example.com/d180.tar", 1, "")};
    EXPECT_EQ(item.fileURL(), "https://u.example.com/2.0.tar");
    const auto deltas = item.deltaItems();
    ASSERT_EQ(deltas.size(), 2u);
    // Addresses are compared, not contents: the list points into item.deltas, so it is good only
    // as long as that vector is neither changed nor destroyed.
    EXPECT_EQ(deltas[0], &item.deltas[0]);
    EXPECT_EQ(deltas[1], &item.deltas[1]);
    EXPECT_EQ(deltas[1]->fileURL(), "https://u.example.com/d180.tar");
    // A delta answers the same questions as an entry, but has no pages and no deltas of its own.
    EXPECT_EQ(deltas[1]->linkedPages(), std::vector<std::string>{});
    EXPECT_EQ(deltas[1]->deltaItems(), std::vector<const FeedItem*>{});
}

TEST(UpdateFeed, NewestIsTheHighestBuildAboveTheRunningOne) {
    UpdateFeed feed;
    // A feed without entries gives a null pointer, so callers must check before using the result.
    EXPECT_EQ(feed.newest(0), nullptr);
    // Not sorted, and build 300 appears twice, so taking the first or the last entry would give a
    // wrong answer. The table below points into this vector, so it must not change after this.
    feed.items = {entry("2.0", 200), entry("3.0", 300), entry("2.5", 250), entry("3.0 again", 300)};
    const auto items = feed.feedItems();
    ASSERT_EQ(items.size(), 4u);
    for (std::size_t index = 0; index < items.size(); ++index) EXPECT_EQ(items[index], &feed.items[index]);

    const struct {
        long long running;
        const UpdateFeed::Entry* newest;
    } cases[] = {
        {-1, &feed.items[1]},  {100, &feed.items[1]}, {250, &feed.items[1]},
        {299, &feed.items[1]}, {300, nullptr},        {400, nullptr},
    };
    for (const auto& each : cases) EXPECT_EQ(feed.newest(each.running), each.newest) << each.running;
}

}  // namespace
}  // namespace plumeo
