/*
 * Drives the updater through whole checks: it fetches a feed, asks the delegate about the entries,
 * downloads and verifies the archive, and puts the new bundle in place at quitting(). The fixture
 * plays the outside parts, so a test reads the outcome from the windows shown, the notices, the
 * addresses opened, the server's requests and the bundle's Info.json. Background work runs inside
 * the call that starts it, except in the last test, which queues it to look at the updater between
 * steps.
 */
#include "PlumeoMenu/Updates/Updater.hpp"

#include "Platform/FileSystem.hpp"
#include "Support/FeedServer.hpp"
#include "Support/TestSupport.hpp"
#include "Support/UpdateSigning.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plumeo {
namespace {

using testing_support::FeedServer;

// Serves both to write the bundles and as the expected text, so comparisons are exact down to the
// last newline. The version goes in unescaped and must hold no quotes or backslashes.
std::string infoOf(const std::string& version, long long build) {
    return "{\"CFBundleDisplayName\": \"Pelmora Plumeo\", \"CFBundleShortVersionString\": \"" + version +
           "\", \"CFBundleVersion\": \"" + std::to_string(build) + "\"}\n";
}

// A bundle as the build makes it: the app, and its information dictionary.
void makeBundle(const std::filesystem::path& folder, const std::string& version, long long build) {
    std::filesystem::create_directories(folder);
    testing_support::writeScript(folder / "PelmoraPlumeo", "echo " + version + "\n");
    testing_support::writeFile(folder / "Info.json", infoOf(version, build));
}

// The rest of the answer keeps its defaults; a case that needs a status or headers builds its own.
FeedServer::Answer serving(std::string body) {
    FeedServer::Answer answer;
    answer.body = std::move(body);
    return answer;
}

// What the windows of a check the person started showed.
class RecordedWindows final : public Updater::Windows {
public:
    // One text for each call, in order, so a window too many fails a test just as a wrong one
    // does.
    std::vector<std::string> shown;
    // The person's answer to installedBySystem: true opens the update's page, false does not.
    bool wantsThePage = true;

    void upToDate() override { shown.push_back("up to date"); }
    void readyAtQuit(const std::string& version) override { shown.push_back("ready " + version); }
    bool installedBySystem(const std::string& version) override {
        shown.push_back("installed by the system " + version);
        return wantsThePage;
    }
    void failed(const std::string& problem) override { shown.push_back("failed: " + problem); }
};

// The updater of an app at build 1 ("0.1.0") in a bundle of its own in the
// person's home, against a stand-in update server that offers build 2
// ("0.2.0"), signed. Background work runs at once on the calling thread.
class UpdaterTest : public testing::Test {
public:
    // Members are built from top to bottom, and home, key and bundle take their paths from folder,
    // so it must stay first; it is also destroyed last.
    testing_support::TemporaryFolder folder;
    testing_support::ScopedEnvironment home{"HOME", folder.path().string()};
    FeedServer server;
    testing_support::SigningKey key = testing_support::SigningKey::make(folder.path());
    const std::filesystem::path bundle = folder.path() / "Applications/PelmoraPlumeo.app";
    std::string archive;
    // Each updater made gets this same object, so the windows of several checks add up here until
    // a test clears the list.
    std::shared_ptr<RecordedWindows> windows = std::make_shared<RecordedWindows>();
    std::vector<Notice> notices;
    std::vector<std::string> opened;
    // The delegate in updater() looks this up through the fixture at each call, so replacing it
    // also affects an updater that already exists.
    std::function<bool(const std::vector<const FeedItem*>&)> mayOffer = [](const auto&) { return true; };

    void SetUp() override {
        makeBundle(bundle, "0.1.0", 1);
        // The new bundle has the same name as the installed one but a parent of its own. With -C
        // on that parent, tar stores it as plain PelmoraPlumeo.app, without the temporary path.
        const auto made = folder.path() / "new/PelmoraPlumeo.app";
        makeBundle(made, "0.2.0", 2);
        ASSERT_TRUE(testing_support::runQuietly(
            {"tar", "-C", made.parent_path().string(), "-czf", (folder.path() / "new.tar.gz").string(),
             "PelmoraPlumeo.app"}));
        archive = *platform::readWholeFile(folder.path() / "new.tar.gz");
        server.answer("/PelmoraPlumeo-0.2.0.tar.gz", serving(archive));
        // Must come after archive is read, since entry() takes the length and the signature from
        // those bytes.
        offer(entry());
    }

    // The feed's entry for the new build, as the maker publishes it.
    std::string entry(const std::string& url = "", std::optional<long long> length = std::nullopt,
                      std::optional<std::string> signature = std::nullopt, long long build = 2) const {
        // Arguments left out describe the real 0.2.0 archive, so a case can spoil just one field.
        // The version text stays "0.2.0" whatever the build, so an entry for build 1 or 0 differs
        // from the good one only in that number.
        return R"({"version": "0.2.0", "build": )" + std::to_string(build) + R"(, "url": ")" +
               (url.empty() ? server.baseURL() + "/PelmoraPlumeo-0.2.0.tar.gz" : url) +
               R"(", "length": )" + std::to_string(length.value_or(static_cast<long long>(archive.size()))) +
               R"(, "edSignature": ")" + signature.value_or(key.sign(archive)) + R"(", "infoURL": ")" +
               server.baseURL() + R"(/plumeo"})";
    }

    void offer(const std::string& entry) { server.answer("/feed.json", serving("{\"items\": [" + entry + "]}")); }

    Updater::Settings settings() const {
        Updater::Settings made{
            .feed = server.baseURL() + "/feed.json",
            .publicKey = *decodePublicKey(key.publicKeyBase64),
            .appName = "Pelmora Plumeo",
            .runningBuild = 1,
            .bundle = bundle,
            .fetch = {},
        };
        // The server records this text with each request, and the first test compares it there.
        made.fetch.userAgent = "Pelmora Plumeo";
        made.fetch.caFile = server.caFile();
        return made;
    }

    // The delegate and hooks hold this fixture, so the updater must not outlive it. In
    // installsOnQuit the comma operator runs install first and then returns true.
    std::unique_ptr<Updater> updater() {
        Updater::Delegate delegate;
        delegate.mayOffer = [this](const std::vector<const FeedItem*>& items) { return mayOffer(items); };
        // The app's answer: the prepared update is installed at once.
        delegate.installsOnQuit = [](const std::function<void()>& install) { return install(), true; };
        // Background work has two stages: work() does its part and returns a function with the
        // rest, and the second pair of brackets runs that. Both happen before inBackground
        // returns, so the whole check, download included, is over when checkByUser comes back.
        return std::make_unique<Updater>(
            settings(), delegate, windows,
            Updater::Hooks{
                .notify = [this](const Notice& notice) { notices.push_back(notice); },
                .open = [this](const std::string& address) { opened.push_back(address); },
                .inBackground = [](std::function<std::function<void()>()> work) { work()(); },
            });
    }

    // Gives the whole text of Info.json rather than a version number; compare it with infoOf().
    std::string installedVersion() const { return *platform::readWholeFile(bundle / "Info.json"); }

    // Covers all requests since the server started, so it suits a test with one scenario; the
    // table test below counts from its own starting point.
    std::vector<std::string> requestedPaths() const {
        std::vector<std::string> paths;
        for (const auto& request : server.requests()) paths.push_back(request.path);
        return paths;
    }
};

TEST_F(UpdaterTest, ANewerSignedBuildIsDownloadedCheckedAndInstalledWhenTheAppQuits) {
    auto checking = updater();
    checking->checkByUser();
    EXPECT_EQ(windows->shown, std::vector<std::string>{"ready 0.2.0"});
    EXPECT_EQ(installedVersion(), infoOf("0.1.0", 1)) << "nothing changes while the app runs";

    checking->quitting();
    EXPECT_EQ(installedVersion(), infoOf("0.2.0", 2));
    // The new bundle takes over the old name, and nothing used on the way may be left beside it.
    EXPECT_EQ(testing_support::namesIn(bundle.parent_path()), std::vector<std::string>{"PelmoraPlumeo.app"});
    // Exactly two requests: neither the download nor quitting fetches the feed again.
    const std::vector<FeedServer::Request> expected{{"/feed.json", "Pelmora Plumeo"},
                                                    {"/PelmoraPlumeo-0.2.0.tar.gz", "Pelmora Plumeo"}};
    EXPECT_EQ(server.requests(), expected);
}

TEST_F(UpdaterTest, AnUpdateFoundInTheBackgroundIsANoticeAndNoWindow) {
    auto checking = updater();
    // The same preparation as for a check by the person, but reported through notify. The update
    // still goes in at quitting() without a further question.
    checking->checkInBackground();
    EXPECT_EQ(windows->shown, std::vector<std::string>{});
    EXPECT_EQ(notices, std::vector<Notice>{Updater::readyNotice("Pelmora Plumeo", "0.2.0")});
    checking->quitting();
    EXPECT_EQ(installedVersion(), infoOf("0.2.0", 2));
}

// Nothing but the exact build the maker signed is ever installed.
TEST_F(UpdaterTest, NothingIsInstalledThatIsNotTheSignedNewerBuild) {
    const std::string failed = "failed: The update was not installed: it is not the one its maker signed.";
    // An empty "shown" stands for exactly one window that reports a failure, in whatever words.
    // "requested" tells how far the check got: with only the feed in it, the entry was turned down
    // before its archive was fetched.
    const struct {
        const char* name;
        std::function<void(UpdaterTest&)> arrange;
        std::vector<std::string> shown;
        std::vector<std::string> requested;
    } cases[] = {
        {"a signature of other bytes",
         [](UpdaterTest& test) { test.offer(test.entry("", std::nullopt, test.key.sign(test.archive + "x"))); },
         {failed},
         {"/feed.json", "/PelmoraPlumeo-0.2.0.tar.gz"}},
        {"a signature by another key",
         [](UpdaterTest& test) {
             // The second key is made apart from test.key, which must still sign the good entry
             // that ends this round.
             std::filesystem::create_directories(test.folder.path() / "other");
             const auto other = testing_support::SigningKey::make(test.folder.path() / "other");
             test.offer(test.entry("", std::nullopt, other.sign(test.archive)));
         },
         {failed},
         {"/feed.json", "/PelmoraPlumeo-0.2.0.tar.gz"}},
        {"a wrong length",
         [](UpdaterTest& test) { test.offer(test.entry("", static_cast<long long>(test.archive.size()) - 1)); },
         {failed},
         {"/feed.json", "/PelmoraPlumeo-0.2.0.tar.gz"}},
        {"the running build",
         [](UpdaterTest& test) { test.offer(test.entry("", std::nullopt, std::nullopt, 1)); },
         {"up to date"},
         {"/feed.json"}},
        {"an older build",
         [](UpdaterTest& test) { test.offer(test.entry("", std::nullopt, std::nullopt, 0)); },
         {"up to date"},
         {"/feed.json"}},
        // The signature covers the archive, not the feed's word for its
        // build: an old signed archive offered as a newer build.
        {"an old signed archive offered as a newer build",
         [](UpdaterTest& test) {
             const auto old = test.folder.path() / "old/PelmoraPlumeo.app";
             makeBundle(old, "0.0.9", 0);
             // A failing ASSERT returns from this lambda only; the loop below would still go on
             // with the round.
             ASSERT_TRUE(testing_support::runQuietly({"tar", "-C", old.parent_path().string(), "-czf",
                                                      (test.folder.path() / "old.tar.gz").string(),
                                                      "PelmoraPlumeo.app"}));
             const std::string archive = *platform::readWholeFile(test.folder.path() / "old.tar.gz");
             test.server.answer("/PelmoraPlumeo-0.0.9.tar.gz", serving(archive));
             // The feed claims build 99, more than the running 1, and length and signature fit the
             // old archive. Only the Info.json inside gives it away, so the download does take
             // place and the message names build 0.
             test.offer(test.entry(test.server.baseURL() + "/PelmoraPlumeo-0.0.9.tar.gz",
                                   static_cast<long long>(archive.size()), test.key.sign(archive), 99));
         },
         {"failed: The update holds build 0 of Pelmora Plumeo, which is not newer than the running build 1, so it "
          "was not installed. Nothing needs to be done: Pelmora Plumeo stays as it is."},
         {"/feed.json", "/PelmoraPlumeo-0.0.9.tar.gz"}},
        {"a feed the delegate does not trust",
         [](UpdaterTest& test) { test.mayOffer = [](const auto&) { return false; }; },
         {"up to date"},
         {"/feed.json"}},
        {"a redirect of the feed",
         [](UpdaterTest& test) {
             FeedServer::Answer moved;
             moved.status = 302;
             // The target is on the same server, yet it must not be asked for: /elsewhere.json is
             // missing from the expected requests.
             moved.headers = {{"Location", "/elsewhere.json"}};
             test.server.answer("/feed.json", moved);
         },
         {},
         {"/feed.json"}},
        {"a feed larger than any feed",
         [](UpdaterTest& test) {
             // Valid JSON with an empty list, padded with 2 << 20 = 2,097,152 spaces, so its size
             // is what has to be refused.
             test.server.answer("/feed.json", serving("{\"items\": []" + std::string(2 << 20, ' ') + "}"));
         },
         {},
         {"/feed.json"}},
        {"a feed that is not one",
         [](UpdaterTest& test) { test.server.answer("/feed.json", serving("<html></html>")); },
         {},
         {"/feed.json"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        UpdaterTest& test = *this;
        each.arrange(test);
        // The server is shared by all cases and keeps its record, so this round's requests are
        // those from this index on.
        const auto before = server.requests().size();
        auto checking = updater();
        checking->checkByUser();
        checking->quitting();
        if (each.shown.empty()) {
            // An ASSERT, because front() on an empty list is undefined.
            ASSERT_EQ(windows->shown.size(), 1U);
            EXPECT_TRUE(windows->shown.front().starts_with("failed: ")) << windows->shown.front();
        } else {
            EXPECT_EQ(windows->shown, each.shown);
        }
        std::vector<std::string> requested;
        for (auto index = before; index < server.requests().size(); ++index) {
            requested.push_back(server.requests()[index].path);
        }
        EXPECT_EQ(requested, each.requested);
        // Read after quitting(), the moment at which a prepared update would have been installed.
        EXPECT_EQ(installedVersion(), infoOf("0.1.0", 1));
        EXPECT_EQ(testing_support::namesIn(bundle.parent_path()), std::vector<std::string>{"PelmoraPlumeo.app"});

        // Undoes what arrange may have changed, namely the delegate's answer and the feed, and
        // empties the record of windows, so the next case starts from a good offer again.
        windows->shown.clear();
        mayOffer = [](const auto&) { return true; };
        offer(entry());
    }
}

// A bundle installed for everyone is never written: the person is told,
// and the update's page opens when they want it.
TEST_F(UpdaterTest, ABundleInstalledByTheSystemIsNeverTouched) {
    // Root can write whatever the permission bits say, so for root the bundle is given to another
    // owner instead. Other users lose their write permission. Both ways must lead to the same
    // outcome.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(bundle.c_str(), 65534, 65534), 0);
    } else {
        std::filesystem::permissions(bundle, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
    auto checking = updater();
    checking->checkByUser();
    checking->quitting();
    EXPECT_EQ(windows->shown, std::vector<std::string>{"installed by the system 0.2.0"});
    EXPECT_EQ(opened, std::vector<std::string>{server.baseURL() + "/plumeo"});
    // The archive is not even downloaded when the bundle cannot be replaced.
    EXPECT_EQ(requestedPaths(), std::vector<std::string>{"/feed.json"});
    EXPECT_EQ(installedVersion(), infoOf("0.1.0", 1));

    windows->wantsThePage = false;
    // The same updater checks again, but with the page declined the list of opened addresses stays
    // at one.
    checking->checkByUser();
    EXPECT_EQ(opened.size(), 1U);
    checking->checkInBackground();
    EXPECT_EQ(notices, std::vector<Notice>{Updater::availableNotice("Pelmora Plumeo", "0.2.0")});
    // Without write permission on the bundle, a user other than root could not delete what is
    // inside it.
    std::filesystem::permissions(bundle, std::filesystem::perms::owner_all);
}

// While a check runs the menu cannot start another.
TEST_F(UpdaterTest, OneCheckAtATime) {
    // Work is kept here instead of being run, which holds the check still between its steps.
    // Declared before the updater because the hook refers to it.
    std::vector<std::function<std::function<void()>()>> waiting;
    Updater checking(settings(), {.mayOffer = mayOffer, .installsOnQuit = {}}, windows,
                     {.notify = {}, .open = {}, .inBackground = [&](auto work) { waiting.push_back(std::move(work)); }});
    EXPECT_TRUE(checking.canCheck());
    checking.checkByUser();
    EXPECT_FALSE(checking.canCheck());
    // Neither call may queue anything while the first check is waiting, so the count below stays
    // at one.
    checking.checkByUser();
    checking.checkInBackground();
    ASSERT_EQ(waiting.size(), 1U);
    // The first pair of brackets runs the queued work, the second the function it returns.
    // Together they deal with the feed and queue the download as a second piece.
    waiting.front()()();
    ASSERT_EQ(waiting.size(), 2U) << "the download follows the feed";
    EXPECT_FALSE(checking.canCheck());
    waiting.back()()();
    // The download belongs to the check, so a new one is possible only after both of its stages
    // have run.
    EXPECT_TRUE(checking.canCheck());
    EXPECT_EQ(windows->shown, std::vector<std::string>{"ready 0.2.0"});
}

}  // namespace
}  // namespace plumeo
