/*
 * Checks the fixed texts, icon names and equality of AgentStatus, a value with three cases:
 * unpaired, paired with a store name and a connection, and removed with a message. Values are
 * built through the static makers and read back through the getters, so no agent, clock or network
 * takes part. The first test is the full table of what a person sees. The others pin the exact
 * punctuation characters, the paired check and the comparison of payloads.
 */
#include "RelayoCore/AgentStatus.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using relayo::AgentStatus;
using Connection = AgentStatus::Connection;

namespace {

struct Shown {
    AgentStatus status;
    std::string title;
    // No value means there is no second line to show, which is not the same as an empty text. A
    // removal with an empty message still has a detail, because a standard sentence takes its
    // place.
    std::optional<std::string> detail;
    std::string symbolName;
    std::string pairingAction;
};

TEST(AgentStatus, ShowsEachStatusWithItsTexts) {
    const std::string another = "Pair with Another Store…";
    // One row for each connection and each way of being removed. The two removed rows differ only
    // in the message: "" gives the standard advice, and other words are shown as they came.
    const std::vector<Shown> table{
        {AgentStatus::removed(""), "This computer was removed from Tallyport",
         "Pair it again with a new code from Tallyport.", "xmark.circle", "Pair Again…"},
        {AgentStatus::removed("Removed by Dana on 3 June"), "This computer was removed from Tallyport",
         "Removed by Dana on 3 June", "xmark.circle", "Pair Again…"},
        {AgentStatus::paired("Harbour Tea", Connection::connecting), "Connecting to Harbour Tea…", std::nullopt,
         "printer", another},
        {AgentStatus::paired("Harbour Tea", Connection::connected), "Connected to Harbour Tea", std::nullopt,
         "printer.fill", another},
        {AgentStatus::paired("Harbour Tea", Connection::unreachable), "Can’t reach Pelmora",
         "Check this computer’s internet connection. Printing resumes when it’s back.", "wifi.exclamationmark", another},
        {AgentStatus::paired("Harbour Tea", Connection::ostrelInactive), "Ostrel is not active for Harbour Tea",
         "Turn Ostrel back on in Tallyport to print on this computer.", "exclamationmark.triangle", another},
        {AgentStatus::paired("Harbour Tea", Connection::updateRequired), "Update required",
         "Install the latest Pelmora Relayo to receive print jobs again.", "arrow.down.circle", another},
        {AgentStatus::unpaired(), "Not paired with Tallyport",
         "Get a pairing code in Tallyport, then choose Pair with Tallyport.", "link.badge.plus",
         "Pair with Tallyport…"},
        // A store's name goes in as it is: no quoting, no trimming.
        {AgentStatus::paired(" \"Ölmühle\" & Co. ", Connection::connected), "Connected to  \"Ölmühle\" & Co. ",
         std::nullopt, "printer.fill", another},
        {AgentStatus::paired("", Connection::connecting), "Connecting to …", std::nullopt, "printer", another},
    };
    for (const auto& row : table) {
        // The checks below are EXPECTs, so a wrong row doesn't hide the ones after it, and the
        // trace tells which title failed.
        SCOPED_TRACE(row.title);
        EXPECT_EQ(row.status.title(), row.title);
        EXPECT_EQ(row.status.detail(), row.detail);
        EXPECT_EQ(row.status.symbolName(), row.symbolName);
        EXPECT_EQ(row.status.pairingAction(), row.pairingAction);
    }
}

// The escapes name the code points, so replacing U+2026 with three periods or U+2019 with a
// straight apostrophe fails here even if the table above was edited in the same way.
TEST(AgentStatus, TheTextsUseTheTypographicEllipsisAndApostrophe) {
    EXPECT_EQ(AgentStatus::unpaired().pairingAction(), "Pair with Tallyport\u2026");
    EXPECT_EQ(AgentStatus::paired("S", Connection::unreachable).title(), "Can\u2019t reach Pelmora");
}

TEST(AgentStatus, IsPairedForEveryConnectionOnly) {
    // The list is written by hand, so a new Connection value has to be added here to be covered.
    for (const auto connection : {Connection::connecting, Connection::connected, Connection::unreachable,
                                  Connection::ostrelInactive, Connection::updateRequired}) {
        EXPECT_TRUE(AgentStatus::paired("Harbour Tea", connection).isPaired());
    }
    EXPECT_FALSE(AgentStatus::unpaired().isPaired());
    EXPECT_FALSE(AgentStatus::removed("").isPaired());
    EXPECT_FALSE(AgentStatus::removed("gone").isPaired());
}

TEST(AgentStatus, EqualOnlyInTheSameCaseWithEqualPayloads) {
    EXPECT_EQ(AgentStatus::paired("Harbour Tea", Connection::connected),
              AgentStatus::paired("Harbour Tea", Connection::connected));
    EXPECT_NE(AgentStatus::paired("Harbour Tea", Connection::connected),
              AgentStatus::paired("Harbour Tea", Connection::connecting));
    // Store names compare by exact characters: "Tea" and "tea" make two different statuses.
    EXPECT_NE(AgentStatus::paired("Harbour Tea", Connection::connected),
              AgentStatus::paired("Harbour tea", Connection::connected));
    EXPECT_EQ(AgentStatus::removed("gone"), AgentStatus::removed("gone"));
    EXPECT_NE(AgentStatus::removed("gone"), AgentStatus::removed(""));
    EXPECT_NE(AgentStatus::removed(""), AgentStatus::unpaired());
    // A default-made status is the unpaired one.
    EXPECT_EQ(AgentStatus::unpaired(), AgentStatus{});
}

}  // namespace
