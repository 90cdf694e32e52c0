/*
 * Edits Claude Desktop's JSON settings as text, cutting out or inserting one member instead of
 * writing the whole file anew. set gives SettingsFile::change a function from the old text to the
 * new: it returns nothing when the file is already as asked, and throws a Problem when the shape
 * cannot be edited. The outcome then becomes a Notice. Lookups count the keys found, so a
 * duplicated key is never taken for a single one.
 */
#include "PlumeoMenu/Connections/ClaudeDesktop.hpp"

#include "Platform/UserFolders.hpp"
#include "PlumeoMenu/Connections/JSONText.hpp"

#include <system_error>

namespace plumeo {

namespace {

constexpr std::string_view serverName = "pelmora-plumeo";
constexpr std::string_view serversKey = "mcpServers";

// What Claude Desktop needs to start the print program: its path and the
// one argument "mcp", in this order.
JSONText::Value entry(const std::filesystem::path& printProgram) {
    return {std::vector<JSONText::Pair>{
        {"command", {printProgram.string()}},
        {"args", {std::vector<JSONText::Value>{{std::string("mcp")}}}},
    }};
}

// A key written twice gives "many" with a null member, so the member pointer may be followed only
// once this holds.
bool isOne(const JSONText::Object::Found& found) { return found.count == JSONText::Object::Found::Count::one; }

}  // namespace

ClaudeDesktop::ClaudeDesktop(std::filesystem::path printProgram, const std::filesystem::path& home)
    : ClaudeDesktop(std::move(printProgram),
                    SettingsFile(platform::configurationFolder(home) / "Claude" / "claude_desktop_config.json")) {}

ClaudeDesktop::ClaudeDesktop(std::filesystem::path printProgram, SettingsFile settings)
    : printProgram(std::move(printProgram)), settings(std::move(settings)) {}

bool ClaudeDesktop::isConnected() const {
    const auto text = settings.text();
    if (!text) return false;
    const auto json = JSONText::read(*text);
    if (!json) return false;
    const auto servers = json->root().find(serversKey);
    if (!isOne(servers)) return false;
    const auto object = json->object(*servers.member);
    return object && isOne(object->find(serverName));
}

// Whether the "mcpServers" list was made by adding the print program: the
// backup holds the file as it was before the change that wrote it last,
// and then had no such list.
static bool appMadeTheList(const SettingsFile& settings) {
    const auto backup = SettingsFile(settings.backup()).text();
    if (!backup) return false;
    // Blank text is not JSON and read would refuse it, so it stands for an object without members:
    // a file that was empty before the change counts as having had no list.
    const auto json = JSONText::read(JSONText::isBlank(*backup) ? "{}" : *backup);
    return json && json->root().find(serversKey).count == JSONText::Object::Found::Count::none;
}

std::optional<Notice> ClaudeDesktop::set(bool connected) const {
    std::error_code error;
    // Without the settings folder there is nothing to remove, so only connecting reports it. The
    // error code keeps a failed lookup from throwing.
    if (!std::filesystem::is_directory(settings.url().parent_path(), error)) {
        if (!connected) return std::nullopt;
        return notFound(AIApp::claudeDesktop, true, "Install Claude Desktop and open it once");
    }

    const auto result = settings.change([&](const std::string& text) -> std::optional<std::string> {
        const bool blank = JSONText::isBlank(text);
        const auto json = JSONText::read(blank ? "{}" : text);
        if (!json) throw SettingsFile::Problem::notUnderstood(settings.url(), appName(AIApp::claudeDesktop));
        const auto inAnotherForm = SettingsFile::Problem::serversInAnotherForm(settings.url(), "");

        const auto servers = json->root().find(serversKey);
        using Count = JSONText::Object::Found::Count;
        if (servers.count == Count::many) throw inAnotherForm;
        if (servers.count == Count::none) {
            if (!connected) return std::nullopt;
            const JSONText::Value list{std::vector<JSONText::Pair>{{std::string(serverName), entry(printProgram)}}};
            // Adding to "{}" ends at the closing brace, so a file that was blank gets its final
            // line feed here; other files keep the ending they had.
            return json->adding(serversKey, list, json->root()) + (blank ? "\n" : "");
        }

        const auto object = json->object(*servers.member);
        // The value of "mcpServers" is not an object, for example an array or null, so no entry
        // can be placed in it.
        if (!object) throw inAnotherForm;
        const auto ours = object->find(serverName);
        if (ours.count == Count::many) throw inAnotherForm;
        if (ours.count == Count::none) {
            if (!connected) return std::nullopt;
            return json->adding(serverName, entry(printProgram), *object);
        }
        if (connected) return std::nullopt;
        // If {"a": 1} gained the list on connecting, the whole list goes and {"a": 1} is left. If
        // the backup already had "mcpServers": {}, only our entry goes and the empty list stays.
        // The size check keeps servers added since.
        if (object->members.size() == 1 && appMadeTheList(settings)) {
            return json->removing(*servers.member, json->root());
        }
        return json->removing(*ours.member, *object);
    });

    if (result.problem) return notChanged(AIApp::claudeDesktop, connected, result.problem->message);
    if (result.written && connected) {
        return Notice{"Connected to Claude Desktop",
                      "Quit Claude Desktop completely (Ctrl+Q, not just closing its window) and open it again. "
                      "Then start a new conversation and ask it to print a PDF."};
    }
    return std::nullopt;
}

}  // namespace plumeo
