#include "PlumeoMenu/Connections/Connections.hpp"

#include "Platform/Unicode.hpp"
#include "Platform/UserFolders.hpp"
#include "PlumeoMenu/Connections/ClaudeCode.hpp"
#include "PlumeoMenu/Connections/ClaudeDesktop.hpp"
#include "PlumeoMenu/Connections/Codex.hpp"

namespace plumeo {

Connections makeConnections(const std::filesystem::path& printProgram) {
    // A Linux path may be any bytes, but the apps' settings are UTF-8 text:
    // such a program could only be written there as some other path.
    if (!platform::isValidUTF8(printProgram.native())) return {};
    return {
        {AIApp::claudeDesktop, std::make_shared<ClaudeDesktop>(printProgram, platform::homeFolder())},
        {AIApp::claudeCode,
         std::make_shared<ClaudeCode>(printProgram, platform::homeFolder(), ClaudeCode::loginShell())},
        {AIApp::codex, std::make_shared<Codex>(printProgram, platform::homeFolder())},
    };
}

}  // namespace plumeo
