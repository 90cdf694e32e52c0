/*
 * Keeps a log of client names and times in a file, one JSON object to a line. record appends a
 * line, entries reads the whole file back, and lastStarts reduces those entries to the newest time
 * for each recognised app. Nothing is cached, so each reading sees what the file holds then.
 */
#include "PlumeoCore/ClientLog.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/Unicode.hpp"
#include "PlumeoCore/JSONValue.hpp"
#include "PlumeoCore/LocalFiles.hpp"

namespace plumeo {

ClientLog ClientLog::standard() { return ClientLog{LocalFiles::clients()}; }

void ClientLog::record(const std::string& client, platform::Date time) const {
    platform::createFolders(file.parent_path());
    std::string line = JSONEncoder::wire().encode(
        JSONValue::object({{"client", client}, {"time", platform::iso8601(time)}}));
    line.push_back('\n');
    // One write of the whole line, so that print programs logging at the
    // same time never interleave their lines.
    platform::appendInOneWrite(file, line, 0600);
}

std::vector<ClientLog::Entry> ClientLog::entries() const {
    std::vector<Entry> entries;
    const auto text = platform::readWholeFile(file);
    // Ill-formed UTF-8 anywhere discards the whole log, while a line that fails to decode below is
    // skipped alone.
    if (!text || !platform::isValidUTF8(*text)) return entries;

    size_t start = 0;
    while (start < text->size()) {
        size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        const auto piece = std::string_view(*text).substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;

        const auto value = JSONValue::decode(piece);
        if (!value) continue;
        const auto* client = value->member("client") ? value->member("client")->string() : nullptr;
        const auto* time = value->member("time") ? value->member("time")->string() : nullptr;
        if (client == nullptr || time == nullptr) continue;
        const auto date = platform::parseISO8601(*time);
        if (!date) continue;
        entries.push_back({*client, *date});
    }
    return entries;
}

std::map<AIApp, platform::Date> ClientLog::lastStarts() const {
    std::map<AIApp, platform::Date> latest;
    for (const auto& entry : entries()) {
        const auto app = aiApp(entry.client);
        if (!app) continue;
        // emplace leaves an existing time in place and returns its position, so the comparison
        // below decides. Times 5, 9, 7 keep 9, whatever order the lines are in.
        const auto [kept, inserted] = latest.emplace(*app, entry.time);
        if (!inserted && kept->second < entry.time) kept->second = entry.time;
    }
    return latest;
}

}  // namespace plumeo
