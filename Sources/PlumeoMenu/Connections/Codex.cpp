#include "PlumeoMenu/Connections/Codex.hpp"

#include "PlumeoMenu/Connections/TOMLTables.hpp"

#include <cstdio>
#include <cstdlib>

namespace plumeo {

namespace {

const TOMLTables::KeyPath tablePath{"mcp_servers", "pelmora-plumeo"};

// Codex's own folder: $CODEX_HOME when it is set to an absolute path, else
// .codex in the home folder.
std::filesystem::path codexHome(const std::filesystem::path& home) {
    const char* value = std::getenv("CODEX_HOME");
    if (value != nullptr && value[0] == '/') return value;
    return home / ".codex";
}

// The text written between the double quotes of a TOML basic string. The
// characters escaped are all ASCII, and in UTF-8 an ASCII byte is always a
// character of its own, so the text is walked byte by byte.
std::string escaped(std::string_view text) {
    std::string result;
    for (const char byte : text) {
        const auto code = static_cast<unsigned char>(byte);
        if (byte == '\\') {
            result += "\\\\";
        } else if (byte == '"') {
            result += "\\\"";
        } else if (code < 0x20 || code == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", code);
            result += escape;
        } else {
            result += byte;
        }
    }
    return result;
}

// The print program's table, with line feeds also in a file that otherwise
// uses CRLF (TOML reads both).
std::string entryText(const std::filesystem::path& printProgram) {
    return "[mcp_servers.pelmora-plumeo]\n"
           "command = \"" + escaped(printProgram.native()) + "\"\n"
           "args = [\"mcp\"]\n"
           "tool_timeout_sec = " + std::to_string(Codex::toolTimeout) + "\n";
}

}  // namespace

Codex::Codex(std::filesystem::path printProgram, const std::filesystem::path& home)
    : Codex(std::move(printProgram), SettingsFile(codexHome(home) / "config.toml")) {}

Codex::Codex(std::filesystem::path printProgram, SettingsFile settings)
    : printProgram(std::move(printProgram)), settings(std::move(settings)) {}

bool Codex::isConnected() const {
    const auto text = settings.text();
    if (!text) return false;
    const auto tables = TOMLTables::read(*text);
    return tables && !tables->tables(tablePath).empty();
}

std::optional<Notice> Codex::set(bool connected) const {
    // No check that Codex is installed: its folder and file are created.
    const auto result = settings.change([&](const std::string& text) -> std::optional<std::string> {
        const auto tables = TOMLTables::read(text);
        if (!tables) throw SettingsFile::Problem::notUnderstood(settings.url(), appName(AIApp::codex));
        // Checked before presence, in both directions: a table removed
        // while its name is also set another way would leave Codex a server
        // without a command, and Codex then refuses its whole configuration.
        if (tables->isSetOutsideItsTables(tablePath)) {
            throw SettingsFile::Problem::serversInAnotherForm(settings.url(), " (an inline table or dotted keys)");
        }
        const bool present = !tables->tables(tablePath).empty();
        if (present == connected) return std::nullopt;
        return connected ? tables->appending(entryText(printProgram)) : tables->removing(tablePath);
    });

    if (result.problem) return notChanged(AIApp::codex, connected, result.problem->message);
    if (result.written && connected) {
        return Notice{"Connected to Codex", "Start a new conversation in Codex, then ask it to print a PDF."};
    }
    return std::nullopt;
}

}  // namespace plumeo
