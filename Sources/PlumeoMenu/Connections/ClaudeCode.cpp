#include "PlumeoMenu/Connections/ClaudeCode.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/ProcessWithPipes.hpp"
#include "Platform/RunCommand.hpp"
#include "Platform/Unicode.hpp"
#include "PlumeoCore/Conversation/JSONValue.hpp"
#include "PlumeoMenu/Connections/SettingsFile.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

namespace plumeo {

namespace {

constexpr std::string_view serverName = "pelmora-plumeo";
constexpr std::string_view didNotFinish = "The claude command did not start or did not finish.";

// The environment a command runs in: ours, with the program's own folder
// first on the search path (what it installed beside itself is found even
// when that folder is not on ours), and without CLAUDE_CONFIG_DIR, so that
// `claude` changes the very settings file that isConnected reads.
std::vector<std::string> commandEnvironment(const std::filesystem::path& program) {
    const char* inheritedPath = std::getenv("PATH");
    std::vector<std::string> environment = platform::environmentWith(
        "PATH", program.parent_path().string() + ":" + (inheritedPath ? inheritedPath : "/usr/bin:/bin"));
    std::erase_if(environment,
                  [](const std::string& variable) { return variable.starts_with("CLAUDE_CONFIG_DIR="); });
    return environment;
}

std::optional<platform::CommandResult> run(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments,
                                           std::chrono::milliseconds patience) {
    return platform::runCommand(program.string(), arguments, commandEnvironment(program), patience);
}

// Whether the bytes at the start of the text are a line break: LF, VT, FF,
// CR, NEL (U+0085), or the line and paragraph separators (U+2028, U+2029).
// Gives the break's length in bytes, 0 for none.
size_t lineBreakAt(std::string_view text) {
    if (text.empty()) return 0;
    if (text[0] >= '\n' && text[0] <= '\r') return 1;
    if (text.starts_with("\u0085")) return 2;
    if (text.starts_with("\u2028") || text.starts_with("\u2029")) return 3;
    return 0;
}

// The last line of the text that is not empty (start-up files of an
// interactive shell may print a greeting before it); not trimmed.
std::string_view lastLine(std::string_view text) {
    std::string_view last;
    size_t start = 0;
    for (size_t index = 0; index <= text.size();) {
        const size_t breakLength = index < text.size() ? lineBreakAt(text.substr(index)) : 1;
        if (breakLength == 0) {
            ++index;
            continue;
        }
        if (index > start) last = text.substr(start, index - start);
        index += breakLength;
        start = index;
    }
    return last;
}

}  // namespace

ClaudeCode::ClaudeCode(std::filesystem::path printProgram, std::filesystem::path home, std::filesystem::path shell)
    : printProgram(std::move(printProgram)),
      home(std::move(home)),
      places{this->home / ".local/bin", this->home / ".claude/local", "/home/linuxbrew/.linuxbrew/bin",
             "/usr/local/bin"},
      shell(std::move(shell)) {}

std::filesystem::path ClaudeCode::loginShell() {
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_shell == nullptr || entry->pw_shell[0] == '\0') return "/bin/sh";
    return entry->pw_shell;
}

bool ClaudeCode::isConnected() const {
    const std::optional<std::string> text = SettingsFile(home / ".claude.json").text();
    if (!text) return false;
    const std::optional<JSONValue> settings = JSONValue::decode(*text);
    if (!settings || !settings->object()) return false;
    const JSONValue* servers = settings->member("mcpServers");
    return servers != nullptr && servers->object() != nullptr && servers->member(serverName) != nullptr;
}

std::optional<Notice> ClaudeCode::set(bool connected) const {
    try {
        if (isConnected() == connected) return std::nullopt;
        const std::optional<std::filesystem::path> claude = findClaude();
        if (!claude) return notFound(AIApp::claudeCode, connected, "Install Claude Code");

        std::vector<std::string> arguments{"mcp", connected ? "add" : "remove", "--scope", "user",
                                           std::string(serverName)};
        if (connected) arguments.insert(arguments.end(), {"--", printProgram.string(), "mcp"});
        const std::optional<platform::CommandResult> result = run(*claude, arguments, patience);
        if (!result) return notChanged(AIApp::claudeCode, connected, didNotFinish);
        if (result->succeeded()) {
            if (!connected) return std::nullopt;
            return Notice{"Connected to Claude Code",
                          "Start a new conversation in Claude Code, then ask it to print a PDF."};
        }
        const std::string_view output = platform::trimmed(result->output);
        // A command killed by a signal may have said nothing about it.
        if (!result->exitStatus && output.empty()) return notChanged(AIApp::claudeCode, connected, didNotFinish);
        return notChanged(AIApp::claudeCode, connected, output);
    } catch (const std::exception&) {
        return notChanged(AIApp::claudeCode, connected, didNotFinish);
    }
}

std::optional<std::filesystem::path> ClaudeCode::findClaude() const {
    for (const std::filesystem::path& place : places) {
        if (platform::isExecutableFile(place / "claude")) return place / "claude";
    }
    // A login, interactive shell reads the person's own start-up files, and
    // so the search path they set.
    const std::optional<platform::CommandResult> probe = run(shell, {"-lic", "command -v claude"}, patience);
    if (!probe || !probe->succeeded()) return std::nullopt;
    const std::string_view line = lastLine(probe->output);
    if (!line.starts_with("/") || !platform::isExecutableFile(std::string(line))) return std::nullopt;
    return std::filesystem::path(std::string(line));
}

}  // namespace plumeo
