/*
 * Recognises an app by looking its client name up in a fixed list, where two names mean the same
 * app.
 */
#include "PlumeoCore/Conversation/AIApp.hpp"

namespace plumeo {

std::optional<AIApp> aiApp(std::string_view clientName) {
    if (clientName == "claude-ai" || clientName == "local-agent-mode-pelmora-plumeo") {
        return AIApp::claudeDesktop;
    }
    if (clientName == "claude-code") return AIApp::claudeCode;
    if (clientName == "codex-mcp-client") return AIApp::codex;
    return std::nullopt;
}

}  // namespace plumeo
