/*
 * Reduces what CUPS says of a printer to at most one problem, and translates conditions to their
 * wire codes and back. The sources are tried from the most exact to the vaguest: known state
 * reasons, then the stopped state, then phrases in the printer's message. The first that fits
 * decides, so the order of the steps and of the reason table sets the priority.
 */
#include "RelayoCore/Printing/PrinterProblem.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace relayo {

namespace {

struct ConditionCode {
    PrinterCondition condition;
    std::string_view code;
};

// Read in both directions, so a condition and its code stand here once. The size must match the
// rows: a surplus row would be zero-filled, and an empty code would then read as offline.
constexpr std::array<ConditionCode, 6> conditionCodes{{
    {PrinterCondition::offline, "offline"},
    {PrinterCondition::outOfPaper, "out_of_paper"},
    {PrinterCondition::paperJam, "paper_jam"},
    {PrinterCondition::coverOpen, "cover_open"},
    {PrinterCondition::outOfInk, "out_of_ink"},
    {PrinterCondition::paused, "paused"},
}};

struct KnownReason {
    std::string_view reason;
    PrinterCondition condition;
    std::string_view text;
};

// The first row whose reason the printer reports decides.
constexpr std::array<KnownReason, 9> knownReasons{{
    {"offline", PrinterCondition::offline, "The printer is off or not connected."},
    {"connecting-to-device", PrinterCondition::offline,
     "The print system can’t reach the printer. Make sure it’s on and connected."},
    {"media-empty", PrinterCondition::outOfPaper, "The printer is out of paper or labels."},
    {"media-needed", PrinterCondition::outOfPaper, "The printer is out of paper or labels."},
    {"media-jam", PrinterCondition::paperJam, "Paper or labels are jammed in the printer."},
    {"cover-open", PrinterCondition::coverOpen, "The printer’s cover is open."},
    {"door-open", PrinterCondition::coverOpen, "The printer’s door is open."},
    {"marker-supply-empty", PrinterCondition::outOfInk, "The printer is out of ink or toner."},
    {"toner-empty", PrinterCondition::outOfInk, "The printer is out of toner."},
}};

constexpr std::string_view pausedText = "The printer is paused in the system’s printer settings.";

// Takes off one severity suffix so that the reason can match the table: "media-empty-error"
// becomes "media-empty". Warnings need no case here, as the caller has dropped them.
std::string stripSeverity(std::string reason) {
    for (const std::string_view suffix : {"-error", "-report"}) {
        if (reason.ends_with(suffix)) {
            reason.resize(reason.size() - suffix.size());
            break;
        }
    }
    return reason;
}

}  // namespace

std::string_view wireCode(PrinterCondition condition) {
    for (const auto& entry : conditionCodes) {
        if (entry.condition == condition) return entry.code;
    }
    // Reached only by a condition without a row in the table.
    return {};
}

std::optional<PrinterCondition> printerCondition(std::string_view code) {
    for (const auto& entry : conditionCodes) {
        if (entry.code == code) return entry.condition;
    }
    return std::nullopt;
}

std::optional<PrinterProblem> describePrinterProblem(bool stopped, const std::vector<std::string>& reasons,
                                                     const std::optional<std::string>& message) {
    // Informational and warning reasons are no problem, except that the
    // printer reports itself offline.
    std::vector<std::string> kept;
    for (const auto& reason : reasons) {
        // So "media-low-warning" is dropped, while "media-jam" without a suffix is kept like an
        // error.
        if (reason != "offline-report" && (reason.ends_with("-report") || reason.ends_with("-warning"))) continue;
        kept.push_back(stripSeverity(reason));
    }
    auto reported = [&](std::string_view reason) {
        return std::find(kept.begin(), kept.end(), reason) != kept.end();
    };

    // Goes by the table's order, not the printer's: with "cover-open-error" reported before
    // "media-empty-error", the answer is out of paper.
    for (const auto& known : knownReasons) {
        if (reported(known.reason)) return PrinterProblem{known.condition, std::string(known.text)};
    }
    // Comes after the table because a fault can stop the printer as well: a stopped printer with
    // "media-jam" is told as jammed, not as paused.
    if (stopped || reported("paused")) return PrinterProblem{PrinterCondition::paused, std::string(pausedText)};
    if (!message) return std::nullopt;

    std::string lowered = *message;
    // The character is taken as unsigned because std::tolower is undefined for negative values,
    // which the bytes of UTF-8 text can be.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char character) { return static_cast<char>(std::tolower(character)); });
    for (const std::string_view phrase : {"not responding", "unable to connect", "offline"}) {
        // The search uses the lowered copy, but the person gets the printer's message as it was
        // written.
        if (lowered.find(phrase) != std::string::npos) return PrinterProblem{PrinterCondition::offline, *message};
    }
    return std::nullopt;
}

}  // namespace relayo
