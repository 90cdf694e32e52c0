/*
 * Checks how a stop flag, a list of reason keywords and an optional status message are boiled down
 * to one problem for the user, or to none, and how printer conditions translate to wire codes and
 * back. A table of cases drives a single parameterized test, so a new rule is covered by adding a
 * row. The code test goes through its pairs in both directions and then tries spellings that must
 * not be accepted.
 */
#include "RelayoCore/Printing/PrinterProblem.hpp"

#include <gtest/gtest.h>

using relayo::PrinterCondition;
using relayo::PrinterProblem;

namespace {

// Three cases expect this text: stopped without reasons, stopped with a mere toner warning, and
// the reason "paused" on a printer that is not stopped.
const std::string paused = "The printer is paused in the system’s printer settings.";

}  // namespace

struct ProblemCase {
    bool stopped;
    std::vector<std::string> reasons;
    std::optional<std::string> message;
    // Empty when there is nothing to tell the user, even if reasons or a message were given.
    std::optional<PrinterProblem> expected;
};

class DescribePrinterProblem : public testing::TestWithParam<ProblemCase> {};

TEST_P(DescribePrinterProblem, TellsTheProblemInPlainWords) {
    const auto& given = GetParam();
    EXPECT_EQ(relayo::describePrinterProblem(given.stopped, given.reasons, given.message), given.expected);
}

// The rows fix the precedence. A jam wins over an open cover listed before it, missing paper on a
// stopped printer is told as out of paper and not as paused, and a stopped printer is paused even
// when its message says "Not responding". Suffixes matter by keyword: "offline-report" counts but
// "door-open-report" does not, and no "-warning" here makes a problem. At most one suffix is taken
// off, so "media-empty-error-error" matches nothing. Messages are matched without regard to case
// and shown unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescribePrinterProblem,
    testing::Values(
        ProblemCase{false, {}, std::nullopt, std::nullopt}, ProblemCase{false, {"none"}, std::nullopt, std::nullopt},
        ProblemCase{false, {"media-low-warning", "toner-low-report"}, "Ready to print.", std::nullopt},
        ProblemCase{false, {"offline-report"}, std::nullopt,
                    PrinterProblem{PrinterCondition::offline, "The printer is off or not connected."}},
        ProblemCase{false, {"offline-warning"}, std::nullopt, std::nullopt},
        ProblemCase{false, {"offline"}, std::nullopt,
                    PrinterProblem{PrinterCondition::offline, "The printer is off or not connected."}},
        ProblemCase{false, {"connecting-to-device"}, std::nullopt,
                    PrinterProblem{PrinterCondition::offline,
                                   "The print system can’t reach the printer. Make sure it’s on and connected."}},
        ProblemCase{false, {"cover-open-error", "media-jam-error"}, std::nullopt,
                    PrinterProblem{PrinterCondition::paperJam, "Paper or labels are jammed in the printer."}},
        ProblemCase{true, {"media-empty-error"}, std::nullopt,
                    PrinterProblem{PrinterCondition::outOfPaper, "The printer is out of paper or labels."}},
        ProblemCase{false, {"media-needed"}, std::nullopt,
                    PrinterProblem{PrinterCondition::outOfPaper, "The printer is out of paper or labels."}},
        ProblemCase{false, {"door-open-report"}, std::nullopt, std::nullopt},
        ProblemCase{false, {"door-open-error"}, std::nullopt,
                    PrinterProblem{PrinterCondition::coverOpen, "The printer’s door is open."}},
        ProblemCase{false, {"cover-open"}, std::nullopt,
                    PrinterProblem{PrinterCondition::coverOpen, "The printer’s cover is open."}},
        ProblemCase{false, {"marker-supply-empty-error"}, std::nullopt,
                    PrinterProblem{PrinterCondition::outOfInk, "The printer is out of ink or toner."}},
        ProblemCase{false, {"toner-empty-error"}, std::nullopt,
                    PrinterProblem{PrinterCondition::outOfInk, "The printer is out of toner."}},
        ProblemCase{false, {"toner-empty-warning"}, std::nullopt, std::nullopt},
        ProblemCase{false, {"media-empty-error-error"}, std::nullopt, std::nullopt},
        ProblemCase{true, {}, std::nullopt, PrinterProblem{PrinterCondition::paused, paused}},
        ProblemCase{true, {"toner-low-warning"}, "Not responding", PrinterProblem{PrinterCondition::paused, paused}},
        ProblemCase{false, {"paused"}, std::nullopt, PrinterProblem{PrinterCondition::paused, paused}},
        ProblemCase{false, {}, "The Printer Is NOT Responding",
                    PrinterProblem{PrinterCondition::offline, "The Printer Is NOT Responding"}},
        ProblemCase{false, {"other-error"}, "Unable to connect to 10.0.0.5",
                    PrinterProblem{PrinterCondition::offline, "Unable to connect to 10.0.0.5"}},
        ProblemCase{false, {}, "Printer is OFFLINE.", PrinterProblem{PrinterCondition::offline, "Printer is OFFLINE."}},
        ProblemCase{false, {}, "", std::nullopt}, ProblemCase{false, {}, "Warming up", std::nullopt}));

TEST(PrinterCondition, HasExactlySixWireCodes) {
    const std::vector<std::pair<PrinterCondition, std::string>> codes{
        {PrinterCondition::offline, "offline"},     {PrinterCondition::outOfPaper, "out_of_paper"},
        {PrinterCondition::paperJam, "paper_jam"},  {PrinterCondition::coverOpen, "cover_open"},
        {PrinterCondition::outOfInk, "out_of_ink"}, {PrinterCondition::paused, "paused"}};
    // Both directions are checked per pair, so a code changed in one mapping alone fails here.
    for (const auto& [condition, code] : codes) {
        EXPECT_EQ(relayo::wireCode(condition), code);
        EXPECT_EQ(relayo::printerCondition(code), condition);
    }
    // Reading a code is exact: a hyphen for the underscore, a capital, the enumerator's own
    // spelling and empty text each give no condition instead of a near match.
    for (const char* other : {"out-of-paper", "Offline", "outOfPaper", ""}) {
        EXPECT_EQ(relayo::printerCondition(other), std::nullopt) << other;
    }
}
