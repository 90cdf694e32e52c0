/*
 * Checks the wording of the shared notices, notFound and notChanged, and that makeConnections
 * offers one connection per app, or none when the program's path cannot be written as text.
 */
#include "PlumeoMenu/Connections/Connection.hpp"
#include "PlumeoMenu/Connections/Connections.hpp"

#include "PlumeoMenuTests/AIAppHome.hpp"

#include <gtest/gtest.h>

namespace plumeo {
namespace {

TEST(ConnectionNotices, NotFoundTellsWhatToInstallWhenConnecting) {
    // The hint is a sentence without its end: notFound continues it with "first, then choose
    // Connect to" and the app's name, so a hint must not end in a full stop.
    EXPECT_EQ(notFound(AIApp::claudeCode, true, "Install Claude Code"),
              (Notice{"Claude Code was not found on this computer",
                      "Install Claude Code first, then choose Connect to Claude Code again."}));
    EXPECT_EQ(notFound(AIApp::claudeDesktop, true, "Install Claude Desktop and open it once"),
              (Notice{"Claude Desktop was not found on this computer",
                      "Install Claude Desktop and open it once first, then choose Connect to Claude Desktop again."}));
    // When removing, the install hint is dropped, since installing the app would not help.
    EXPECT_EQ(notFound(AIApp::claudeCode, false, "Install Claude Code"),
              (Notice{"Claude Code was not found on this computer", "The connection was not removed."}));
}

TEST(ConnectionNotices, NotChangedNamesTheDirectionAndKeepsTheDetail) {
    EXPECT_EQ(notChanged(AIApp::codex, true, "It broke."), (Notice{"Could not connect to Codex", "It broke."}));
    // An empty detail stays empty; no text is put in its place.
    EXPECT_EQ(notChanged(AIApp::claudeCode, false, ""),
              (Notice{"Could not remove the connection to Claude Code", ""}));
}

TEST(Connections, OneForEachAIApp) {
    testing_support::AIAppHome home;
    const auto connections = makeConnections("/usr/lib/PelmoraPlumeo.app/pelmora-plumeo");
    ASSERT_EQ(connections.size(), 3u);
    // In a new home no app has settings yet, so none may report a connection.
    for (const auto& [app, connection] : connections) EXPECT_FALSE(connection->isConnected()) << appName(app);
}

// A Linux path may be any bytes, but the apps' settings hold text: such a
// program cannot be registered, so none of the apps is offered.
TEST(Connections, NoneForAPrintProgramWhosePathIsNotText) {
    testing_support::AIAppHome home;
    // The byte E9 before a slash is not valid UTF-8, and the result is an empty collection, not an
    // error.
    EXPECT_TRUE(makeConnections("/opt/caf\xe9/pelmora-plumeo").empty());
}

}  // namespace
}  // namespace plumeo
