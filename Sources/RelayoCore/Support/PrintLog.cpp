/*
 * Turns job records into print log entries, and moves entries to and from JSON. agentPrintLog
 * picks and sorts the recent records; the entry's constructor then cuts the texts and has
 * outcomeOf turn the phase into an outcome and a message. One table of words serves both writing
 * and reading, so an outcome written by json is understood by decode.
 */
#include "RelayoCore/Support/PrintLog.hpp"

#include "Platform/Unicode.hpp"
#include "RelayoCore/API/Decoding.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

namespace relayo {

using namespace decoding;

namespace {

constexpr std::chrono::seconds window{2'592'000};  // 30 days

// Searched both ways: by outcome in outcomeText, by word in decode. Each outcome needs a row, as
// outcomeText relies on finding one.
constexpr std::array<std::pair<PrintLogEntry::Outcome, std::string_view>, 5> outcomeWords{{
    {PrintLogEntry::Outcome::done, "done"},
    {PrintLogEntry::Outcome::failed, "failed"},
    {PrintLogEntry::Outcome::cancelled, "cancelled"},
    {PrintLogEntry::Outcome::expired, "expired"},
    {PrintLogEntry::Outcome::unknown, "unknown"},
}};

// Dropped is settled before resultOf is asked, and a phase without a result counts as still in
// progress. No phase gives expired: a dropped job is logged as cancelled, whichever of the two
// befell it.
std::pair<PrintLogEntry::Outcome, std::optional<std::string>> outcomeOf(const JobRecord::Phase& phase) {
    if (std::holds_alternative<JobRecord::Dropped>(phase)) {
        return {PrintLogEntry::Outcome::cancelled,
                "Not printed: the job expired or was cancelled before this computer could take it."};
    }
    const auto result = JobRecord::resultOf(phase);
    if (!result) return {PrintLogEntry::Outcome::unknown, "Still in progress."};
    if (result->kind == JobResult::Kind::done) return {PrintLogEntry::Outcome::done, std::nullopt};
    return {PrintLogEntry::Outcome::failed, platform::utf16Prefix(result->message, 500)};
}

nlohmann::json orNull(const std::optional<std::string>& text) { return text ? nlohmann::json(*text) : nullptr; }

std::optional<std::string> optionalString(const nlohmann::json& entry, const char* name) {
    const auto found = entry.find(name);
    if (found == entry.end() || found->is_null()) return std::nullopt;
    return string(*found);
}

}  // namespace

std::string_view outcomeText(PrintLogEntry::Outcome outcome) {
    return std::find_if(outcomeWords.begin(), outcomeWords.end(), [&](const auto& word) {
               return word.first == outcome;
           })->second;
}

PrintLogEntry::PrintLogEntry(std::string at, std::string printerName, std::optional<std::string> paper,
                             Outcome outcome, std::optional<std::string> message, std::string jobId)
    : at(std::move(at)),
      printerName(std::move(printerName)),
      paper(std::move(paper)),
      outcome(outcome),
      message(std::move(message)),
      jobId(std::move(jobId)) {}

PrintLogEntry::PrintLogEntry(const JobRecord& record)
    : at(platform::iso8601(record.receivedAt)),
      printerName(platform::utf16Prefix(record.printerName, 200)),
      outcome(Outcome::unknown),
      jobId(record.id) {
    // Without a log name, paper stays absent. Only a named paper's text is cut; the other kinds
    // keep theirs whole.
    if (auto name = record.paper.logName()) {
        paper = record.paper.kind == PaperChoice::Kind::named ? platform::utf16Prefix(*name, 128) : std::move(*name);
    }
    // Replaces the unknown that the initializer list put in as a placeholder.
    std::tie(outcome, message) = outcomeOf(record.phase);
}

nlohmann::json PrintLogEntry::json() const {
    return {{"at", at},
            {"printerName", printerName},
            {"paper", orNull(paper)},
            {"outcome", outcomeText(outcome)},
            {"message", orNull(message)},
            {"jobId", jobId}};
}

Decoded<PrintLogEntry> PrintLogEntry::decode(const nlohmann::json& entry) {
    return decodeOrError([&] {
        const std::string& word = stringMember(entry, "outcome");
        const auto outcome = std::find_if(outcomeWords.begin(), outcomeWords.end(),
                                          [&](const auto& known) { return known.second == word; });
        if (outcome == outcomeWords.end()) fail("Cannot initialize Outcome from invalid String value " + word);
        return PrintLogEntry(stringMember(entry, "at"), stringMember(entry, "printerName"),
                             optionalString(entry, "paper"), outcome->first, optionalString(entry, "message"),
                             stringMember(entry, "jobId"));
    });
}

std::vector<PrintLogEntry> agentPrintLog(const std::map<std::string, JobRecord>& records, platform::Date now) {
    // Pointers into the caller's map, so sorting moves no records; the map must stay unchanged
    // until the entries are built.
    std::vector<const JobRecord*> recent;
    for (const auto& [id, record] : records) {
        // A record 2,591,999 seconds old is kept and one exactly 2,592,000 seconds old is left
        // out. A receivedAt after now gives a negative age, which passes.
        if (now - record.receivedAt < window) recent.push_back(&record);
    }
    // Being stable, the sort leaves records with equal receivedAt in the map's key order, so the
    // same records give the same log.
    std::stable_sort(recent.begin(), recent.end(),
                     [](const JobRecord* left, const JobRecord* right) { return left->receivedAt > right->receivedAt; });
    std::vector<PrintLogEntry> log;
    log.reserve(recent.size());
    for (const JobRecord* record : recent) log.emplace_back(*record);
    return log;
}

}  // namespace relayo
