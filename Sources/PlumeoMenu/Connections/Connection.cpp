/*
 * Builds the texts that the connections show the person, taking the app's name from one place so
 * that titles and instructions agree.
 */
#include "PlumeoMenu/Connections/Connection.hpp"

#include <string>

namespace plumeo {

std::string_view appName(AIApp app) {
    switch (app) {
        case AIApp::claudeDesktop: return "Claude Desktop";
        case AIApp::claudeCode: return "Claude Code";
        case AIApp::codex: return "Codex";
    }
    // Reached only by a value outside the cases; the name is then empty.
    return {};
}

Notice notFound(AIApp app, bool connecting, std::string_view install) {
    const std::string name(appName(app));
    Notice notice{name + " was not found on this computer", ""};
    if (connecting) {
        // "Install Claude Code" becomes "Install Claude Code first, then choose Connect to Claude
        // Code again.", so install must not end in a full stop.
        notice.body = std::string(install) + " first, then choose Connect to " + name + " again.";
    } else {
        notice.body = "The connection was not removed.";
    }
    return notice;
}

Notice notChanged(AIApp app, bool connecting, std::string_view detail) {
    const std::string name(appName(app));
    return {connecting ? "Could not connect to " + name : "Could not remove the connection to " + name,
            std::string(detail)};
}

}  // namespace plumeo
