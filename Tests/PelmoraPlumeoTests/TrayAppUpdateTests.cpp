/*
 * Runs the built tray app through an update from start to finish against a local feed server and a
 * local notification service. Before each test the fixture makes an installed bundle at build 1
 * and packs a signed build 2 that the server offers. The tests then launch the app from that
 * bundle, read its menu, and check the server's recorded requests and the posted notifications.
 * What the app knows of feed and key comes from the bundle's Info.json, so a test that changes
 * that file does so before launch.
 */
#include "Platform/FileSystem.hpp"
#include "Support/FeedServer.hpp"
#include "Support/NotificationServer.hpp"
#include "Support/TestSupport.hpp"
#include "Support/UpdateSigning.hpp"
#include "Support/VirtualDisplay.hpp"
#include "TrayAppTest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace tray_app_testing;

// The app from a bundle of the person's own, at build 1 (a development
// build, so it checks at launch), with a stand-in update server that
// offers build 2, packed and signed with the maker's script.
class TrayAppUpdateTest : public TrayAppTest {
protected:
    testing_support::FeedServer server;
    testing_support::SigningKey key = testing_support::SigningKey::make(bus.home());
    testing_support::NotificationServer notices{bus.address(), {"body", "body-markup"}};
    const std::filesystem::path bundle = bus.home() / "Apps/PelmoraPlumeo.app";

    // The values go into the JSON as they are, so none may hold a quote or a backslash. The
    // server's address and the key are read here, so both must exist before a bundle is made.
    std::string info(const std::string& version, int build) const {
        return "{\n"
               "  \"CFBundleDisplayName\": \"Pelmora Plumeo\",\n"
               "  \"CFBundleShortVersionString\": \"" + version + "\",\n"
               "  \"CFBundleVersion\": \"" + std::to_string(build) + "\",\n"
               "  \"PMPWebsite\": \"https://pelmora.co\",\n"
               "  \"PMPDevCommit\": \"0123456789abcdef\",\n"
               "  \"PMPUpdateFeed\": \"" + server.baseURL() + "/feed.json\",\n"
               "  \"PMPUpdatePublicKey\": \"" + key.publicKeyBase64 + "\",\n"
               "  \"PMPUpdateCAFile\": \"" + server.caFile().string() + "\"\n"
               "}\n";
    }

    // A copy of the built bundle with its own information dictionary.
    void copyBundle(const std::filesystem::path& to, const std::string& version, int build) const {
        // Makes just the parent: the copy creates the last folder itself. The target should be
        // new, since copying over files already there throws without an overwrite option.
        std::filesystem::create_directories(to.parent_path());
        std::filesystem::copy(std::filesystem::path(PELMORA_PLUMEO_APP).parent_path(), to,
                              std::filesystem::copy_options::recursive);
        // Comes after the copy, which would otherwise stop at an Info.json already in its way.
        testing_support::writeFile(to / "Info.json", info(version, build));
    }

    void SetUp() override {
        TrayAppTest::SetUp();
        copyBundle(bundle, "0.1.0", 1);
        // Kept outside Apps, so that the folder listing at the end of the first test sees just the
        // installed bundle.
        const auto newer = bus.home() / "new/PelmoraPlumeo.app";
        copyBundle(newer, "0.2.0", 2);
        const auto archive = bus.home() / "PelmoraPlumeo-0.2.0.tar.gz";
        const auto packed = testing_support::runProcess(
            PLUMEO_SCRIPTS_FOLDER "/update-signing",
            {"pack", key.privateKeyFile.string(), newer.string(), archive.string(),
             server.baseURL() + "/PelmoraPlumeo-0.2.0.tar.gz", server.baseURL() + "/plumeo"},
            "");
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without an
        // archive to serve.
        ASSERT_EQ(packed.status, 0) << packed.errors;
        testing_support::FeedServer::Answer download;
        download.body = *platform::readWholeFile(archive);
        server.answer("/PelmoraPlumeo-0.2.0.tar.gz", download);
        testing_support::FeedServer::Answer feed;
        // The script prints the feed's entry for the archive, which becomes the one item of the
        // list. The download address in it was passed to the script above and must match the path
        // answered here.
        feed.body = "{\"items\": [" + packed.output + "]}";
        server.answer("/feed.json", feed);
    }

    std::string heading(const std::string& service) { return openMenu(service).at(0); }
};

TEST_F(TrayAppUpdateTest, ANewerSignedBuildIsInstalledWhenTheAppQuitsAndRunsAtTheNextStart) {
    const auto service = launch((bundle / "PelmoraPlumeo").string());
    const testing_support::PostedNotification ready{"Pelmora Plumeo", "Pelmora Plumeo 0.2.0 is ready",
                                                    "It will be installed when you quit Pelmora Plumeo."};
    // Fatal, because front() on the next line needs at least one notification.
    ASSERT_TRUE(testing_support::iterateUntil([&] { return !notices.notifications().empty(); }, 60s));
    EXPECT_EQ(notices.notifications().front(), ready);
    // Still the old version while the app runs, though the new one is ready. The heading shows the
    // first seven characters of the commit: 0123456 of 0123456789abcdef.
    EXPECT_EQ(heading(service), "Pelmora Plumeo DEV 0.1.0 (1 · 0123456) (disabled)");
    EXPECT_EQ(quit(), 0);

    // The same path as before: the quit has put build 2 where build 1 was.
    const auto again = launch((bundle / "PelmoraPlumeo").string());
    EXPECT_EQ(heading(again), "Pelmora Plumeo DEV 0.2.0 (2 · 0123456) (disabled)");
    // The check at this start finds the running build the newest.
    EXPECT_TRUE(testing_support::iterateUntil([&] { return server.requests().size() == 3; }))
        << "the feed, the download, and the feed at the next start";
    EXPECT_TRUE(contains(openMenu(again, [](const Lines& lines) { return contains(lines, "Check for Updates…"); }),
                         "Check for Updates…"));
    EXPECT_EQ(quit(1), 0);

    for (const auto& request : server.requests()) EXPECT_EQ(request.userAgent, "Pelmora Plumeo") << request.path;
    EXPECT_EQ(notices.notifications().size(), 1U);
    // Nothing used for the exchange, such as the old bundle or an unpacked copy, may stay beside
    // the app.
    EXPECT_EQ(testing_support::namesIn(bundle.parent_path()), std::vector<std::string>{"PelmoraPlumeo.app"});
}

// Without a feed and a key the app has no update checking.
TEST_F(TrayAppUpdateTest, WithoutAKeyTheLineIsDisabledAndNothingIsAsked) {
    testing_support::writeFile(bundle / "Info.json",
                               "{\"CFBundleShortVersionString\": \"0.1.0\", \"CFBundleVersion\": \"1\", "
                               "\"PMPDevCommit\": \"0123456789abcdef\", \"PMPUpdateFeed\": \"" +
                                   server.baseURL() + "/feed.json\", \"PMPUpdatePublicKey\": \"\"}");
    const auto service = launch((bundle / "PelmoraPlumeo").string());
    EXPECT_TRUE(contains(openMenu(service), "Check for Updates… (disabled)"));
    EXPECT_EQ(quit(), 0);
    EXPECT_TRUE(server.requests().empty());
}

// "Check for Updates…" answers in a window, here that the running build
// is the newest; the line can be chosen again once it is closed.
TEST_F(TrayAppUpdateTest, CheckForUpdatesAnswersInAWindow) {
    testing_support::VirtualDisplay display;
    for (const auto& [name, value] : display.environment()) environment[name] = value;
    // Build 2 is also what the feed offers, so the check finds nothing newer.
    testing_support::writeFile(bundle / "Info.json", info("0.2.0", 2));
    const auto service = launch((bundle / "PelmoraPlumeo").string());
    // A disabled line ends in "(disabled)", as the test above expects, so the plain text means
    // that it can be chosen.
    const auto enabled = [](const Lines& lines) { return contains(lines, "Check for Updates…"); };
    openMenu(service, enabled);
    // Counted once the line is enabled, when the check at launch is over; otherwise that check's
    // request could be taken for the click's.
    const auto before = server.requests().size();
    click(service, "Check for Updates…");

    const auto window = display.waitForWindow("Pelmora Plumeo");
    ASSERT_TRUE(window) << "no window answered the check";
    EXPECT_EQ(server.requests().size(), before + 1);
    EXPECT_TRUE(enabled(openMenu(service, enabled))) << "the check has ended";
    display.pressKeys(*window, {"Return"});
    // With no time to wait, each turn just looks whether the window is still there.
    EXPECT_TRUE(testing_support::iterateUntil([&] { return !display.waitForWindow("Pelmora Plumeo", 0ms); }));
    EXPECT_TRUE(notices.notifications().empty());
    EXPECT_EQ(quit(), 0);
}

}  // namespace
