/*
 * Redirects the environment to a throwaway home through a set of ScopedEnvironment guards, and
 * finds the npm-installed commands under the folder named by the AI_APPS_FOLDER macro.
 */
#include "PlumeoMenuTests/AIAppHome.hpp"

#include "Platform/FileSystem.hpp"

#include <unistd.h>

#include <map>

namespace testing_support {

AIAppHome::AIAppHome() {
    // Only the runtime folder is made here; the XDG rules want it open to its user alone.
    platform::createFolders(path() / "runtime", 0700);
    // nullopt stands for a variable that is to be unset.
    const std::map<std::string, std::optional<std::string>> variables{
        {"HOME", path().string()},
        {"XDG_CONFIG_HOME", (path() / ".config").string()},
        {"XDG_DATA_HOME", (path() / ".local/share").string()},
        {"XDG_CACHE_HOME", (path() / ".cache").string()},
        {"XDG_STATE_HOME", (path() / ".local/state").string()},
        {"XDG_RUNTIME_DIR", (path() / "runtime").string()},
        {"CODEX_HOME", std::nullopt},
        {"CLAUDE_CONFIG_DIR", std::nullopt},
        {"DISABLE_AUTOUPDATER", "1"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"DISABLE_TELEMETRY", "1"},
    };
    for (const auto& [name, value] : variables) {
        environment_.push_back(std::make_unique<ScopedEnvironment>(name, value));
    }
}

std::optional<std::filesystem::path> realAICommand(const std::string& name) {
    const auto command = std::filesystem::path(AI_APPS_FOLDER) / "node_modules" / ".bin" / name;
    // access() follows links, so a dangling link in .bin counts as not installed.
    if (::access(command.c_str(), X_OK) != 0) return std::nullopt;
    return command;
}

}  // namespace testing_support
