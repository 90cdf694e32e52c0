#include "RelayoCore/Support/SupportLogSubmission.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/Unicode.hpp"
#include "RelayoCore/Printers/ReportedPrinterJSON.hpp"

#include <glib.h>
#include <sys/utsname.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <uuid/uuid.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>

namespace relayo {

namespace {

// The server's limits on the texts, in UTF-16 units, the way it counts.
std::string versionText(std::string_view version) {
    const std::string line = oneLine(version);
    return platform::utf16Prefix(platform::trimmed(line), SupportLogSubmission::longestVersion);
}

std::optional<std::string> noteText(const std::optional<std::string>& note) {
    if (!note) return std::nullopt;
    std::string text = platform::utf16Prefix(platform::trimmed(*note), SupportLogSubmission::longestNote);
    if (text.empty()) return std::nullopt;
    return text;
}

nlohmann::ordered_json printerInShort(const ReportedPrinter& printer) {
    return {{"queue", printer.queue},
            {"name", printer.name},
            {"state", nlohmann::json(printer.state).get<std::string>()},
            {"airPrint", printer.airPrint},
            {"paperCount", printer.papers.size()}};
}

// The body as the server's size limit measures it: compact, and with every
// "/" written as "\/" (a "/" byte only ever stands inside a string of the
// JSON text, and never inside a longer UTF-8 sequence).
template <class JSON>
std::string encoded(const JSON& value) {
    const std::string compact = value.dump(-1, ' ', false, JSON::error_handler_t::replace);
    std::string escaped;
    escaped.reserve(compact.size() + static_cast<size_t>(std::ranges::count(compact, '/')));
    size_t start = 0;
    for (size_t slash = compact.find('/'); slash != std::string::npos; slash = compact.find('/', start)) {
        escaped.append(compact, start, slash - start).append("\\/");
        start = slash + 1;
    }
    return escaped.append(compact, start);
}

// The value of one variable of an os-release file, unquoted as the shell
// would; nothing when the file does not set it.
std::optional<std::string> osReleaseValue(const std::string& contents, std::string_view name) {
    std::istringstream lines(contents);
    std::string line;
    std::optional<std::string> value;
    while (std::getline(lines, line)) {
        const std::string_view assignment = platform::trimmed(line);
        if (!assignment.starts_with(name) || assignment.substr(name.size(), 1) != "=") continue;
        const std::string quoted(assignment.substr(name.size() + 1));
        std::unique_ptr<gchar, decltype(&g_free)> unquoted(g_shell_unquote(quoted.c_str(), nullptr), g_free);
        // The last assignment counts, as when the shell reads the file.
        if (unquoted) value = unquoted.get();
    }
    return value;
}

}  // namespace

UUID randomUUID() {
    UUID uuid;
    uuid_generate_random(uuid.data());
    return uuid;
}

std::string lowerCaseText(const UUID& uuid) {
    char text[37];
    uuid_unparse_lower(uuid.data(), text);
    return text;
}

std::string oneLine(std::string_view text) {
    const std::string repaired = platform::repairedUTF8(text);
    const auto* bytes = reinterpret_cast<const uint8_t*>(repaired.data());
    const auto length = static_cast<int32_t>(repaired.size());
    std::string line;
    line.reserve(repaired.size());
    int32_t index = 0;
    while (index < length) {
        const int32_t start = index;
        UChar32 character;
        U8_NEXT(bytes, index, length, character);
        switch (u_charType(character)) {
            case U_CONTROL_CHAR:
            case U_FORMAT_CHAR:
            case U_LINE_SEPARATOR:
            case U_PARAGRAPH_SEPARATOR: line += ' '; break;
            default: line.append(repaired, static_cast<size_t>(start), static_cast<size_t>(index - start));
        }
    }
    return line;
}

SupportLogSubmission::SupportLogSubmission(const UUID& id, std::string_view appVersion, std::string_view systemVersion,
                                           const std::optional<std::string>& note,
                                           const std::vector<ReportedPrinter>& printers,
                                           const std::vector<PrintLogEntry>& log)
    : id(id) {
    // "macosVersion" is the server's name for the operating system's
    // version. The entries come last, so that they can be put into the
    // encoded frame one by one.
    nlohmann::ordered_json frame{{"submissionId", lowerCaseText(id)},
                                 {"appVersion", versionText(appVersion)},
                                 {"macosVersion", versionText(systemVersion)}};
    if (auto text = noteText(note)) frame["note"] = std::move(*text);
    auto& shortPrinters = frame["printers"] = nlohmann::ordered_json::array();
    for (const auto& printer : printers) shortPrinters.push_back(printerInShort(printer));
    frame["entries"] = nlohmann::ordered_json::array();
    const std::string framed = encoded(frame);  // ends in "[]}"

    std::vector<std::string> entries;
    size_t size = framed.size();
    for (size_t index = 0; index < std::min(log.size(), mostEntries); ++index) {
        entries.push_back(encoded(log[index].json()));
        size += entries.back().size() + (index > 0 ? 1 : 0);
    }
    // The oldest tenth goes at each pass, so that a log far too large
    // shrinks in few passes and one only a little too large loses little.
    while (!entries.empty() && size > largestBody) {
        for (size_t dropped = std::max<size_t>(1, entries.size() / 10); dropped > 0; --dropped) {
            size -= entries.back().size() + (entries.size() > 1 ? 1 : 0);
            entries.pop_back();
        }
    }

    body = framed.substr(0, framed.size() - 2);
    for (size_t index = 0; index < entries.size(); ++index) {
        if (index > 0) body += ',';
        body += entries[index];
    }
    body += "]}";
}

std::string operatingSystemVersion(const std::vector<std::filesystem::path>& osReleaseFiles) {
    for (const auto& file : osReleaseFiles) {
        const auto contents = platform::readWholeFile(file);
        if (!contents) continue;
        // Only the first file that is there counts, whatever it holds.
        if (auto name = osReleaseValue(*contents, "PRETTY_NAME")) return platform::repairedUTF8(*name);
        break;
    }
    utsname system{};
    if (::uname(&system) != 0) return {};
    return platform::repairedUTF8(std::string(system.sysname) + " " + system.release);
}

}  // namespace relayo
