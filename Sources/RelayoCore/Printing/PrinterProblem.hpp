#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relayo {

// What is wrong with a printer, from a short fixed list.
enum class PrinterCondition { offline, outOfPaper, paperJam, coverOpen, outOfInk, paused };

// The condition's code on the wire ("out_of_paper", …).
std::string_view wireCode(PrinterCondition condition);

// The condition of exactly that wire code; nothing for any other text.
std::optional<PrinterCondition> printerCondition(std::string_view wireCode);

// A printer's problem, with a sentence for the person.
struct PrinterProblem {
    PrinterCondition condition;
    std::string text;

    friend bool operator==(const PrinterProblem&, const PrinterProblem&) = default;
};

// Turns CUPS's view of a printer (stopped or not, its state reasons and its
// message) into one problem, or none.
std::optional<PrinterProblem> describePrinterProblem(bool stopped, const std::vector<std::string>& reasons,
                                                     const std::optional<std::string>& message);

}  // namespace relayo
