#include "PlumeoCore/Conversation/ClientLog.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/Unicode.hpp"
#include "PlumeoCore/Conversation/JSONValue.hpp"
#include "PlumeoCore/Conversation/LocalFiles.hpp"

namespace plumeo {

ClientLog ClientLog::standard() { return ClientLog{LocalFiles::clients()}; }

namespace {

// The name cut to at most ClientLog::longestClient bytes of UTF-8 at the end
// of a user-perceived character, so that no character is split. Only the
// start of a longer name is looked at: a break before a character depends
// on the text before it and on that character alone, so a piece that holds
// every character beginning within the limit tells every break within it.
// A first character longer than the limit on its own (a letter under
// thousands of combining marks) is cut between two Unicode scalar values.
// Ill-formed UTF-8 in a long name comes out with U+FFFD in its place.
std::string keptClientName(const std::string& client) {
    if (client.size() <= ClientLog::longestClient) return client;
    constexpr std::size_t longestScalar = 4;
    const auto piece = std::string_view(client).substr(0, ClientLog::longestClient + longestScalar);

    const std::vector<std::string> characters = platform::graphemeClusters(piece);
    std::string kept;
    for (const std::string& character : characters) {
        if (kept.size() + character.size() > ClientLog::longestClient) break;
        kept += character;
    }
    if (!kept.empty()) return kept;

    std::string first = characters.front();
    std::size_t end = ClientLog::longestClient;
    while (end > 0 && (static_cast<unsigned char>(first[end]) & 0xC0) == 0x80) --end;
    first.resize(end);
    return first;
}

}  // namespace

void ClientLog::record(const std::string& client, platform::Date time) const {
    platform::createFolders(file.parent_path());
    std::string line = JSONEncoder::wire().encode(
        JSONValue::object({{"client", keptClientName(client)}, {"time", platform::iso8601(time)}}));
    line.push_back('\n');
    // One write of the whole line, so that print programs logging at the
    // same time never interleave their lines.
    platform::appendInOneWrite(file, line, 0600);
}

std::vector<ClientLog::Entry> ClientLog::entries() const {
    std::vector<Entry> entries;
    const auto text = platform::readWholeFile(file);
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
        const auto [kept, inserted] = latest.emplace(*app, entry.time);
        if (!inserted && kept->second < entry.time) kept->second = entry.time;
    }
    return latest;
}

}  // namespace plumeo
