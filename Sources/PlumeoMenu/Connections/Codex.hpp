#pragma once

#include "PlumeoMenu/Connections/Connection.hpp"
#include "PlumeoMenu/Connections/SettingsFile.hpp"

#include <filesystem>

namespace plumeo {

// The connection to Codex, which reads its MCP servers from TOML tables
// named "mcp_servers.<name>" in its settings file ($CODEX_HOME/config.toml,
// else ~/.codex/config.toml). One such table is appended for the print
// program, or removed; no other line is rewritten.
class Codex final : public Connection {
public:
    // Seconds Codex waits for one tool call; a print waits for the person.
    static constexpr int toolTimeout = 300;

    Codex(std::filesystem::path printProgram, const std::filesystem::path& home);
    Codex(std::filesystem::path printProgram, SettingsFile settings);

    bool isConnected() const override;
    std::optional<Notice> set(bool connected) const override;

    const std::filesystem::path printProgram;
    const SettingsFile settings;
};

}  // namespace plumeo
