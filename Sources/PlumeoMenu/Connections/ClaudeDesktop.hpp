#pragma once

#include "PlumeoMenu/Connections/Connection.hpp"
#include "PlumeoMenu/Connections/SettingsFile.hpp"

#include <filesystem>

namespace plumeo {

// The connection to Claude Desktop, which reads its local MCP servers from
// the "mcpServers" object of its JSON settings file
// (${XDG_CONFIG_HOME:-~/.config}/Claude/claude_desktop_config.json). The
// print program's entry is added or removed there and nothing else in the
// file changes.
class ClaudeDesktop final : public Connection {
public:
    ClaudeDesktop(std::filesystem::path printProgram, const std::filesystem::path& home);
    ClaudeDesktop(std::filesystem::path printProgram, SettingsFile settings);

    bool isConnected() const override;
    std::optional<Notice> set(bool connected) const override;

    const std::filesystem::path printProgram;
    const SettingsFile settings;
};

}  // namespace plumeo
