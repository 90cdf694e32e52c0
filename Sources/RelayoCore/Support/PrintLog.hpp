#pragma once

#include "Platform/Clock.hpp"
#include "RelayoCore/API/JobsAPI.hpp"
#include "RelayoCore/Jobs/JobRecord.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relayo {

// One line of the agent's print log, which support logs carry: a label job
// this computer handled, its texts cut to fixed lengths.
struct PrintLogEntry {
    enum class Outcome { done, failed, cancelled, expired, unknown };

    // The entry for a journal record.
    explicit PrintLogEntry(const JobRecord& record);
    PrintLogEntry(std::string at, std::string printerName, std::optional<std::string> paper, Outcome outcome,
                  std::optional<std::string> message, std::string jobId);

    // Every member written, "paper" and "message" as null when absent.
    nlohmann::json json() const;
    // "paper" and "message" may also be missing; "outcome" must be one of
    // the five words.
    static Decoded<PrintLogEntry> decode(const nlohmann::json& entry);

    std::string at;  // when the job was taken, ISO 8601 in UTC to the second
    std::string printerName;
    std::optional<std::string> paper;
    Outcome outcome;
    std::optional<std::string> message;
    std::string jobId;

    friend bool operator==(const PrintLogEntry&, const PrintLogEntry&) = default;
};

// The outcome's word: the case's own name.
std::string_view outcomeText(PrintLogEntry::Outcome outcome);

// The log of the records taken less than 30 days before `now` (later ones
// too), newest first.
std::vector<PrintLogEntry> agentPrintLog(const std::map<std::string, JobRecord>& records, platform::Date now);

}  // namespace relayo
