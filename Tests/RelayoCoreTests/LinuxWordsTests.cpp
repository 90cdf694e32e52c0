// What the agent shows a person speaks of this computer and its print
// system, never of the Mac's.

#include "RelayoCore/API/ServerError.hpp"
#include "RelayoCore/AgentKeyError.hpp"
#include "RelayoCore/AgentStatus.hpp"
#include "RelayoCore/PairingStore.hpp"
#include "RelayoCore/Printing/PrinterProblem.hpp"
#include "RelayoCore/Support/SupportLogOutcome.hpp"

#include "Support/MacWords.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using relayo::AgentStatus;
using relayo::ServerError;

namespace {

// Each kind of failure once, with no words of the server's, so that the
// system's own sentences show.
std::vector<std::exception_ptr> everyFailure() {
    const std::vector<ServerError> errors{
        {ServerError::RateLimited{std::nullopt}},
        {ServerError::RelayoNotAvailable{""}},
        {ServerError::DeviceRemoved{""}},
        {ServerError::JobUnavailable{ServerError::Code::jobNotFound}},
        {ServerError::Other{500, std::nullopt, std::nullopt}},
        {ServerError::PairingCodeInvalid{}},
        {ServerError::PairingCodeUsed{}},
        {ServerError::PairingCodeExpired{}},
        {ServerError::OstrelInactive{}},
        {ServerError::UpdateRequired{}},
        {ServerError::PollReplaced{}},
        {ServerError::UnexpectedResponse{}},
        {ServerError::Unreachable{}},
    };
    // The code under test takes std::exception_ptr, which also lets errors of unrelated types
    // share one list. Each ServerError above is wrapped as it stands.
    std::vector<std::exception_ptr> failures;
    for (const auto& error : errors) failures.push_back(std::make_exception_ptr(error));
    // These three are no ServerError, so they are added by hand. The plain runtime_error has no
    // kind of its own, so it reaches whatever wording is kept for failures that nothing else
    // matches.
    failures.push_back(std::make_exception_ptr(relayo::KeychainError(2)));
    failures.push_back(std::make_exception_ptr(relayo::AgentKeyError(relayo::AgentKeyError::Kind::notPaired)));
    failures.push_back(std::make_exception_ptr(std::runtime_error("anything else")));
    return failures;
}

// On a match the check prints both the word found and the whole sentence. It is an EXPECT, so a
// failing sentence does not keep the later ones from being checked.
void expectNoMacWord(const std::string& text) {
    EXPECT_EQ(testing_support::macWordIn(text), std::nullopt) << text;
}

}  // namespace

TEST(LinuxWords, NoStatusOfTheAgentNamesTheMac) {
    // Unpaired and removed take no connection, so they are listed directly; the loop adds one
    // paired status for each of the five connections, which makes seven in all. A new connection
    // must be added here by hand to be covered.
    std::vector<AgentStatus> statuses{AgentStatus::unpaired(), AgentStatus::removed("")};
    for (const auto connection :
         {AgentStatus::Connection::connecting, AgentStatus::Connection::connected,
          AgentStatus::Connection::unreachable, AgentStatus::Connection::ostrelInactive,
          AgentStatus::Connection::updateRequired}) {
        statuses.push_back(AgentStatus::paired("Harbour Tea", connection));
    }
    for (const auto& status : statuses) {
        expectNoMacWord(status.title());
        // A status may have no detail; value_or turns that into an empty text instead of reading
        // an empty optional.
        expectNoMacWord(status.detail().value_or(""));
        expectNoMacWord(status.pairingAction());
    }
}

// One failure is worded in two places, as a pairing message and as the outcome of sending a
// support log, so each goes through both.
TEST(LinuxWords, NoSentenceAboutAFailureNamesTheMac) {
    for (const auto& failure : everyFailure()) {
        expectNoMacWord(relayo::pairingFailureMessage(failure));
        const auto outcome = relayo::SupportLogOutcome::of(failure);
        expectNoMacWord(outcome.title());
        expectNoMacWord(outcome.detail());
    }
    // This sentence is a constant and comes from no exception, so the loop above cannot reach it.
    expectNoMacWord(std::string(relayo::pairingNotSavedMessage));
}

TEST(LinuxWords, NoPrinterProblemNamesTheMac) {
    for (const char* reason : {"offline-report", "connecting-to-device", "media-empty-error", "media-needed",
                               "media-jam-error", "cover-open-error", "door-open", "marker-supply-empty-error",
                               "toner-empty", "paused"}) {
        // Each reason is passed alone, so the text checked is the one for that reason and not for
        // another in the same list.
        const auto problem = relayo::describePrinterProblem(false, {reason}, std::nullopt);
        // The problem is optional and is dereferenced next, so a missing one has to end the test
        // here.
        ASSERT_TRUE(problem) << reason;
        expectNoMacWord(problem->text);
    }
    // With the first argument true, a problem must come back even though no reason is given.
    const auto stopped = relayo::describePrinterProblem(true, {}, std::nullopt);
    ASSERT_TRUE(stopped);
    expectNoMacWord(stopped->text);
}
