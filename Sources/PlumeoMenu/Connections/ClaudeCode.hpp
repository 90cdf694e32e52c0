#pragma once

#include "PlumeoMenu/Connections/Connection.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

namespace plumeo {

// The connection to Claude Code: the print program is added or removed as
// an MCP server of the user's scope by Claude Code's own `claude` command,
// which need not be on this app's search path; its settings file
// (~/.claude.json) is only read, to tell whether the server is there.
class ClaudeCode final : public Connection {
public:
    ClaudeCode(std::filesystem::path printProgram, std::filesystem::path home, std::filesystem::path shell);

    // The shell of the current user's passwd entry; /bin/sh without one.
    static std::filesystem::path loginShell();

    bool isConnected() const override;
    std::optional<Notice> set(bool connected) const override;

    std::filesystem::path printProgram;
    std::filesystem::path home;
    // Folders where `claude` is looked for, in order, before the login
    // shell is asked.
    std::vector<std::filesystem::path> places;
    std::filesystem::path shell;
    // How long one run of a command may take.
    std::chrono::milliseconds patience{std::chrono::seconds(30)};

private:
    std::optional<std::filesystem::path> findClaude() const;
};

}  // namespace plumeo
