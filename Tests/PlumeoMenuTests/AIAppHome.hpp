#pragma once

#include "Support/TestSupport.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A temporary home folder for one test: HOME and the XDG folders point into
// it for the life of the object, for this process and so for every command
// it starts; CODEX_HOME and CLAUDE_CONFIG_DIR are unset, and the real
// claude command is told to stay offline and quiet. No settings file of the
// person running the tests is ever touched.
class AIAppHome {
public:
    AIAppHome();

    const std::filesystem::path& path() const { return folder_.path(); }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path() / relative; }

private:
    TemporaryFolder folder_;
    std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
};

// The real command ("claude" or "codex") that the test setup installed from
// npm; nothing when it is not installed.
std::optional<std::filesystem::path> realAICommand(const std::string& name);

// Why a test of a real command is skipped.
inline constexpr const char* realAICommandsMissing =
    "the real claude and codex commands are not installed: run scripts/install-node-packages "
    "Tests/PlumeoMenuTests/ai-apps build/test/ai-apps";

}  // namespace testing_support
