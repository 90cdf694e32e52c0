/*
 * Turns the print queues read from CUPS into the printer list for the server. report filters and
 * limits the queues and hands each accepted one to fromQueue, which cleans its texts, converts its
 * sizes to millimetres and gathers its papers. An unsuitable queue or paper name drops its entry,
 * while descriptive texts are trimmed and cut to fit.
 */
#include "RelayoCore/Printers/ReportedPrinter.hpp"

#include "Platform/Unicode.hpp"

#include <algorithm>
#include <set>

namespace relayo {

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// A text from CUPS as the server gets it: valid UTF-8, without white space,
// line breaks or stray byte-order marks at its ends, cut at a whole
// character to 200 UTF-16 units; nothing when nothing is left.
std::optional<std::string> cleaned(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string repaired = platform::repairedUTF8(*text);
    std::string_view rest = repaired;
    // Each trimming can uncover the other kind: for a mark, a space and then "A4", the first pass
    // drops the mark, the second the space, and the third changes nothing and ends the loop.
    // Comparing sizes is enough because rest only shrinks.
    for (;;) {
        std::string_view trimmed = platform::trimmed(rest);
        while (trimmed.starts_with(byteOrderMark)) trimmed.remove_prefix(byteOrderMark.size());
        while (trimmed.ends_with(byteOrderMark)) trimmed.remove_suffix(byteOrderMark.size());
        if (trimmed.size() == rest.size()) break;
        rest = trimmed;
    }
    if (rest.empty()) return std::nullopt;
    return platform::utf16Prefix(rest, ReportedPrinter::longestText);
}

bool isQueueNameCharacter(char character) {
    return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
           (character >= '0' && character <= '9') || character == '_' || character == '.' || character == '-' ||
           character == '@';
}

// The cast comes before the division to keep the fraction: 21590 gives 215.9.
double inMillimetres(long long hundredths) { return static_cast<double>(hundredths) / 100; }

std::vector<ReportedPrinter::Paper> reportedPapers(const std::vector<CUPSQueue::Media>& media) {
    std::vector<ReportedPrinter::Paper> papers;
    std::set<std::string> names;
    for (const auto& entry : media) {
        if (papers.size() == ReportedPrinter::mostPapers) break;
        std::string name = platform::repairedUTF8(entry.name);
        const size_t length = platform::utf16Length(name);
        // The insert runs last, so only names of a fitting length are recorded, and the first of
        // several equal names wins. Skipped entries do not count towards mostPapers.
        if (length == 0 || length > ReportedPrinter::longestPaperName || !names.insert(name).second) continue;
        ReportedPrinter::Paper paper{std::move(name), std::nullopt, std::nullopt, cleaned(entry.displayName)};
        if (entry.size) {
            paper.widthMm = inMillimetres(entry.size->width);
            paper.heightMm = inMillimetres(entry.size->length);
        }
        papers.push_back(std::move(paper));
    }
    return papers;
}

}  // namespace

bool ReportedPrinter::isReportableQueueName(std::string_view name) {
    // all_of is true for an empty name, hence the separate check.
    return !name.empty() && name.size() <= longestQueueName && std::ranges::all_of(name, isQueueNameCharacter);
}

std::vector<ReportedPrinter> ReportedPrinter::report(const std::vector<CUPSQueue>& queues) {
    std::vector<ReportedPrinter> printers;
    // The views point into queues, which stays unchanged while the set lives.
    std::set<std::string_view> names;
    for (const auto& queue : queues) {
        if (printers.size() == mostPrinters) break;
        if (!isReportableQueueName(queue.name) || !names.insert(queue.name).second) continue;
        printers.push_back(fromQueue(queue));
    }
    return printers;
}

ReportedPrinter ReportedPrinter::fromQueue(const CUPSQueue& queue) {
    // Only the scheduler's word that it lost the printer counts as offline:
    // a stopped queue or an error reason still has a printer to send to.
    const bool offline = std::ranges::any_of(
        queue.stateReasons, [](const std::string& reason) { return reason.starts_with("offline-report"); });
    std::optional<CustomSizeRange> customSize;
    if (queue.customSizes) {
        const auto& sizes = *queue.customSizes;
        customSize = CustomSizeRange{inMillimetres(sizes.width.lower), inMillimetres(sizes.width.upper),
                                     inMillimetres(sizes.length.lower), inMillimetres(sizes.length.upper)};
    }
    // The values go by position, so their order must follow the struct's members. A description
    // that cleans to nothing is replaced by the queue name.
    return {
        queue.name,
        cleaned(queue.info).value_or(queue.name),
        offline ? State::offline : State::online,
        queue.isAirPrint,
        reportedPapers(queue.media),
        customSize,
        cleaned(queue.makeAndModel),
    };
}

}  // namespace relayo
