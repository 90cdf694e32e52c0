/*
 * Checks the wording that notFound and notChanged build for a person, with no command run. Each
 * call passes the app, the direction (true for connecting) and a text, and compares the whole
 * Notice, title and body.
 */
#include "PlumeoMenu/Connection.hpp"

#include <gtest/gtest.h>

namespace plumeo {
namespace {

TEST(ConnectionNotices, NotFoundTellsWhatToInstallWhenConnecting) {
    EXPECT_EQ(notFound(AIApp::claudeCode, true, "Install Claude Code"),
              (Notice{"Claude Code was not found on this Mac",
                      "Install Claude Code first, then choose Connect to Claude Code again."}));
    EXPECT_EQ(notFound(AIApp::claudeDesktop, true, "Install Claude Desktop and open it once"),
              (Notice{"Claude Desktop was not found on this Mac",
                      "Install Claude Desktop and open it once first, then choose Connect to Claude Desktop again."}));
    // When removing, the install hint is still passed in but stays out of the body.
    EXPECT_EQ(notFound(AIApp::claudeCode, false, "Install Claude Code"),
              (Notice{"Claude Code was not found on this Mac", "The connection was not removed."}));
}

TEST(ConnectionNotices, NotChangedNamesTheDirectionAndKeepsTheDetail) {
    EXPECT_EQ(notChanged(AIApp::codex, true, "It broke."), (Notice{"Could not connect to Codex", "It broke."}));
    // An empty detail stays empty; no filler text takes its place.
    EXPECT_EQ(notChanged(AIApp::claudeCode, false, ""),
              (Notice{"Could not remove the connection to Claude Code", ""}));
}

}  // namespace
}  // namespace plumeo
