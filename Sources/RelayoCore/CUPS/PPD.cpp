/*
 * Finds a queue's PPD and takes from it the paper names with their sizes, the AirPrint mark and
 * the text encoding. The bytes come from the scheduler's folder or, failing that, from the
 * scheduler itself; they are brought to UTF-8, cut into lines and parsed into entries. Paper names
 * and dimensions stand in separate entries, so they are collected first and joined by their option
 * afterwards. Papers are later looked up by size.
 */
#include "RelayoCore/CUPS/PPD.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/Unicode.hpp"
#include "RelayoCore/CUPS/IPP.hpp"

#include <cups/cups.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace relayo {

namespace {

// Splits at the first separator, skipping empty pieces: "a  b" gives "a"
// and " b"; "/b" gives only "b".
std::vector<std::string_view> splitOnce(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t index = 0; index < text.size(); ++index) {
        if (text[index] != separator) continue;
        // A separator with nothing before it neither gives a piece nor ends the search, so leading
        // separators are skipped.
        const bool appended = index > start;
        if (appended) pieces.push_back(text.substr(start, index - start));
        start = index + 1;
        if (appended) break;
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

std::vector<std::string_view> splitAll(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // The end of the text counts as a last separator: start then passes the size and the loop
    // stops. "612  792" gives "612" and "792".
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::optional<double> decimal(std::string_view text) {
    // std::from_chars does not accept a leading plus sign, though it reads numbers the same way in
    // every locale.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole piece must be a number: "612pt" is refused, not read as 612.
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The main keyword is a view into the parsed text and must not outlive it; the other parts are
// copies.
struct Entry {
    std::string_view main;
    std::optional<std::string> option;
    std::optional<std::string> translation;
    std::string value;
};

std::optional<std::string> nonEmpty(std::string_view text) {
    const auto trimmed = platform::trimmed(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<Entry> entryOf(std::string_view line) {
    if (line.empty() || line.front() != '*' || line.starts_with("*%")) return std::nullopt;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;

    // The key is what stands between the asterisk and the first colon. "*PageSize Letter/US
    // Letter: ..." gives the main keyword PageSize, the option Letter and the translation US
    // Letter; the split at the first space alone keeps the one inside the translation.
    const auto key = splitOnce(line.substr(1, colon - 1), ' ');
    if (key.empty()) return std::nullopt;
    Entry entry{key[0], std::nullopt, std::nullopt,
                std::string(platform::trimmed(line.substr(colon + 1), "\""))};
    if (key.size() > 1) {
        const auto option = splitOnce(key[1], '/');
        if (!option.empty()) entry.option = nonEmpty(option[0]);
        if (option.size() > 1) entry.translation = nonEmpty(option[1]);
    }
    return entry;
}

std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    // Runs one step past the end so that a last line without a line break is also taken. CR, LF
    // and CRLF all end a line, the empty piece inside a CRLF being dropped.
    for (size_t index = 0; index <= text.size(); ++index) {
        if (index < text.size() && text[index] != '\n' && text[index] != '\r') continue;
        if (index > start) lines.push_back(text.substr(start, index - start));
        start = index + 1;
    }
    return lines;
}

std::optional<std::string> ppdFromScheduler(const std::string& queue, http_t* connection) {
    const auto resource = IPP::resource("/printers/%s.ppd", queue);
    // cupsGetFd writes to a descriptor, so the PPD goes into an anonymous file in memory, which
    // leaves nothing on disk and disappears once closed.
    const int file = ::memfd_create("ppd", MFD_CLOEXEC);
    if (file < 0) return std::nullopt;
    std::optional<std::string> contents;
    if (cupsGetFd(connection, resource.c_str(), file) == HTTP_STATUS_OK) {
        // Opening the file anew through /proc starts at its beginning, whereas the descriptor's
        // own position is at the end of what was written. This must come before the close.
        contents = platform::readWholeFile("/proc/self/fd/" + std::to_string(file));
    }
    ::close(file);
    return contents;
}

}  // namespace

std::optional<PPD> PPD::read(const std::string& queue, http_t* connection) {
    const char* serverRoot = std::getenv("CUPS_SERVERROOT");
    // An unset and an empty CUPS_SERVERROOT both lead to the usual folder.
    const std::filesystem::path folder =
        serverRoot != nullptr && serverRoot[0] != '\0' ? std::filesystem::path(serverRoot) / "ppd" : "/etc/cups/ppd";
    auto data = platform::readWholeFile(folder / (queue + ".ppd"));
    // The scheduler's own copy is often readable only by root and lp.
    if (!data) data = ppdFromScheduler(queue, connection);
    if (!data) return std::nullopt;
    return fromData(*data);
}

PPD PPD::fromData(std::string_view data) {
    // Valid UTF-8 is taken as it is, whatever encoding the PPD declares; the declaration matters
    // only for other bytes.
    if (platform::isValidUTF8(data)) return fromText(data);
    PPD ppd = fromText(platform::latin1ToUTF8(data));
    const auto& encoding = ppd.languageEncoding;
    // Bytes read as Latin-1 give wrong paper names when the PPD declares another encoding, so the
    // papers are dropped. The AirPrint mark is kept, and a PPD that declares no encoding keeps its
    // papers.
    if (encoding && *encoding != "ISOLatin1" && *encoding != "WindowsANSI") ppd.papers.clear();
    return ppd;
}

PPD PPD::fromText(std::string_view text) {
    PPD ppd;
    std::vector<std::pair<std::string, std::string>> pageSizes;
    std::map<std::string, std::vector<double>> dimensions;

    for (const auto line : linesOf(text)) {
        const auto entry = entryOf(line);
        if (!entry) continue;
        if (entry->main == "APAirPrint") {
            // Once one entry says True, a later one cannot take the mark back.
            ppd.isAirPrint = ppd.isAirPrint || entry->value.find("True") != std::string::npos;
        } else if (entry->main == "LanguageEncoding") {
            ppd.languageEncoding = entry->value;
        } else if (entry->main == "PageSize" && entry->option && entry->translation) {
            pageSizes.emplace_back(*entry->option, *entry->translation);
        } else if (entry->main == "PaperDimension" && entry->option) {
            std::vector<double> numbers;
            for (const auto piece : splitAll(entry->value, ' ')) {
                if (const auto number = decimal(piece)) numbers.push_back(*number);
            }
            // When an option's dimensions are given twice, the last entry counts.
            dimensions[*entry->option] = std::move(numbers);
        }
    }

    // Joined only after all lines are read, so it does not matter whether names or dimensions come
    // first. The papers keep the order of the PageSize entries.
    for (const auto& [option, translation] : pageSizes) {
        const auto found = dimensions.find(option);
        // Pieces that are not numbers were left out above, so a damaged entry usually fails this
        // count and its paper is skipped.
        if (found == dimensions.end() || found->second.size() != 2) continue;
        // PPD dimensions are in points, 72 to the inch: 612 by 792 becomes 215.9 by 279.4 mm.
        ppd.papers.push_back({translation, found->second[0] * 25.4 / 72, found->second[1] * 25.4 / 72});
    }
    return ppd;
}

std::optional<std::string> PPD::paperName(const CUPSQueue::Size& size) const {
    // One hundredth of a millimetre, the unit of the queue's sizes, with a trace more so that
    // rounding in the doubles does not reject a difference of exactly that much. A width of 21000
    // is 210 mm: 595.276 points match it, while 595 points, about 209.90 mm, do not.
    constexpr double tolerance = 0.010000001;
    const double x = static_cast<double>(size.width) / 100;
    const double y = static_cast<double>(size.length) / 100;
    std::vector<std::string> names;
    for (const auto& paper : papers) {
        if (std::fabs(paper.widthMm - x) > tolerance || std::fabs(paper.heightMm - y) > tolerance) continue;
        // Several papers may share a size; each different name is kept once, in the PPD's order,
        // and they are joined with " / ".
        if (std::find(names.begin(), names.end(), paper.name) == names.end()) names.push_back(paper.name);
    }
    if (names.empty()) return std::nullopt;
    std::string joined = names.front();
    for (size_t index = 1; index < names.size(); ++index) joined += " / " + names[index];
    return joined;
}

}  // namespace relayo
