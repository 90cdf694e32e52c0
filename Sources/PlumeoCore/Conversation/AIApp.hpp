#pragma once

#include <optional>
#include <string_view>

namespace plumeo {

// The AI apps that the system connects to and recognises in its client log.
enum class AIApp { claudeDesktop, claudeCode, codex };

// The app that introduces itself with this MCP client name (exact,
// case-sensitive); nothing for any other name.
std::optional<AIApp> aiApp(std::string_view clientName);

}  // namespace plumeo
