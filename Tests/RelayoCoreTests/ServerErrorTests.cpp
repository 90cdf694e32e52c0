/*
 * Checks how an answer of the service becomes a ServerError and how that error becomes a sentence
 * for the person who is pairing. serverError takes the status, the body and the "retry-after"
 * text: a code in a valid error body decides first, then the status, and what is left becomes
 * Other. later() puts a wait into words, and pairingFailureMessage gives the sentence. The table
 * codeCases serves two tests, one for the meaning of each code and one for their order, so a new
 * code needs a row in its right place.
 */
#include "RelayoCore/API/ServerError.hpp"
#include "RelayoCore/PairingStore.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <vector>

using namespace std::string_literals;
using relayo::ServerError;
using Code = ServerError::Code;

namespace relayo {

// Readable failures: the case's name and its payload.
void PrintTo(const ServerError& error, std::ostream* out) {
    // std::visit does not compile when an alternative of error.reason has no matching overload, so
    // a new reason must be added here too. GoogleTest finds PrintTo through the namespace of its
    // argument, which is why it stands in relayo.
    struct Printer {
        std::ostream& out;
        // An absent text prints as a bare none and a present one in quotes, so an absent and an
        // empty text can be told apart in a failure.
        void optional(const std::optional<std::string>& text) const {
            out << (text ? "\"" + *text + "\"" : std::string{"none"});
        }
        void operator()(const ServerError::RateLimited& limited) const {
            out << "rateLimited(";
            if (limited.retryAfter) {
                out << *limited.retryAfter;
            } else {
                out << "none";
            }
            out << ")";
        }
        void operator()(const ServerError::RelayoNotAvailable& refusal) const {
            out << "relayoNotAvailable(\"" << refusal.message << "\")";
        }
        void operator()(const ServerError::DeviceRemoved& removed) const {
            out << "deviceRemoved(\"" << removed.message << "\")";
        }
        void operator()(ServerError::JobUnavailable job) const {
            out << "jobUnavailable(" << rawValue(job.code) << ")";
        }
        void operator()(const ServerError::Other& other) const {
            out << "other(" << other.status << ", ";
            optional(other.code);
            out << ", ";
            optional(other.message);
            out << ")";
        }
        void operator()(ServerError::PairingCodeInvalid) const { out << "pairingCodeInvalid"; }
        void operator()(ServerError::PairingCodeUsed) const { out << "pairingCodeUsed"; }
        void operator()(ServerError::PairingCodeExpired) const { out << "pairingCodeExpired"; }
        void operator()(ServerError::OstrelInactive) const { out << "ostrelInactive"; }
        void operator()(ServerError::UpdateRequired) const { out << "updateRequired"; }
        void operator()(ServerError::PollReplaced) const { out << "pollReplaced"; }
        void operator()(ServerError::UnexpectedResponse) const { out << "unexpectedResponse"; }
        void operator()(ServerError::Unreachable) const { out << "unreachable"; }
    };
    std::visit(Printer{*out}, error.reason);
}

}  // namespace relayo

namespace {

// Code and message stay absent when left out, which is not the same as empty: other(500) does not
// equal other(500, "").
ServerError other(int status, std::optional<std::string> code = std::nullopt,
                  std::optional<std::string> message = std::nullopt) {
    return {ServerError::Other{status, std::move(code), std::move(message)}};
}

ServerError rateLimited(std::optional<double> seconds) { return {ServerError::RateLimited{seconds}}; }

}  // namespace

// Every code of the service, in the service's order, with what it becomes
// in a refusal of status 400 with a message and a "retry-after" of 90.
struct CodeCase {
    Code code;
    std::string rawValue;
    ServerError becomes;

    friend void PrintTo(const CodeCase& given, std::ostream* out) { *out << given.rawValue; }
};

namespace {

// This text is put into a JSON body as it stands, so it must hold no straight double quote,
// backslash or control character. It must also stay above codeCases: both are set up at program
// start in the order written, and the table copies this text.
const std::string refusalMessage = "Ask the store’s owner.";

// Such a code has no reason of its own, so the status, the code's text and the message are all
// kept in Other.
CodeCase becomesOther(Code code, const std::string& rawValue) {
    return {code, rawValue, other(400, rawValue, refusalMessage)};
}

// Only the code is kept; the refusal's message and wait are dropped.
CodeCase becomesJobUnavailable(Code code, const std::string& rawValue) {
    return {code, rawValue, {ServerError::JobUnavailable{code}}};
}

// Several codes share a meaning: invalid_key is treated like device_removed, six job codes become
// JobUnavailable with their own code inside, and four rate limits become RateLimited with the 90
// seconds. Those four do so under status 400, which shows that the code decides and a status of
// 429 is not needed.
const std::vector<CodeCase> codeCases{
    {Code::pairingCodeInvalid, "pairing_code_invalid", {ServerError::PairingCodeInvalid{}}},
    {Code::pairingCodeUsed, "pairing_code_used", {ServerError::PairingCodeUsed{}}},
    {Code::pairingCodeExpired, "pairing_code_expired", {ServerError::PairingCodeExpired{}}},
    {Code::pairingRateLimited, "pairing_rate_limited", rateLimited(90)},
    {Code::relayoNotAvailable, "relayo_not_available", {ServerError::RelayoNotAvailable{refusalMessage}}},
    {Code::ostrelInactive, "ostrel_inactive", {ServerError::OstrelInactive{}}},
    {Code::updateRequired, "update_required", {ServerError::UpdateRequired{}}},
    {Code::invalidKey, "invalid_key", {ServerError::DeviceRemoved{refusalMessage}}},
    {Code::deviceRemoved, "device_removed", {ServerError::DeviceRemoved{refusalMessage}}},
    {Code::pollReplaced, "poll_replaced", {ServerError::PollReplaced{}}},
    becomesJobUnavailable(Code::jobNotFound, "job_not_found"),
    becomesJobUnavailable(Code::jobNotPrintable, "job_not_printable"),
    becomesJobUnavailable(Code::jobClaimedByOtherProcess, "job_claimed_by_other_process"),
    becomesJobUnavailable(Code::jobNotClaimed, "job_not_claimed"),
    becomesJobUnavailable(Code::jobResultClosed, "job_result_closed"),
    becomesJobUnavailable(Code::jobUnavailable, "job_unavailable"),
    becomesOther(Code::printerConditionUnavailable, "printer_condition_unavailable"),
    becomesOther(Code::pdfUnavailable, "pdf_unavailable"),
    becomesOther(Code::invalidBody, "invalid_body"),
    becomesOther(Code::payloadTooLarge, "payload_too_large"),
    becomesOther(Code::supportLogTooLarge, "support_log_too_large"),
    {Code::supportLogRateLimited, "support_log_rate_limited", rateLimited(90)},
    becomesOther(Code::sendFailed, "send_failed"),
    becomesOther(Code::filesNotAttached, "files_not_attached"),
    becomesOther(Code::replyAddressMismatch, "reply_address_mismatch"),
    becomesOther(Code::crashReportTooLarge, "crash_report_too_large"),
    becomesOther(Code::invalidEnvelope, "invalid_envelope"),
    becomesOther(Code::crashReportsNotConfigured, "crash_reports_not_configured"),
    {Code::crashReportRateLimited, "crash_report_rate_limited", rateLimited(90)},
    {Code::crashReportUpstreamRateLimited, "crash_report_upstream_rate_limited", rateLimited(90)},
    becomesOther(Code::crashReportForwardFailed, "crash_report_forward_failed"),
    becomesOther(Code::routeNotFound, "route_not_found"),
};

}  // namespace

// Only the TEST_P below uses this fixture. The plain TESTs that share its name run on
// testing::Test and take no parameter.
class ServerErrorCodes : public testing::TestWithParam<CodeCase> {};

TEST_P(ServerErrorCodes, ReadFromTheirExactWireTextAndMeanTheirCase) {
    const auto& given = GetParam();
    // Both directions are checked, so rawValue and serverErrorCode cannot drift apart for a code
    // in the table.
    EXPECT_EQ(relayo::rawValue(given.code), given.rawValue);
    EXPECT_EQ(relayo::serverErrorCode(given.rawValue), given.code);
    const std::string body =
        R"({"ok": false, "error": ")" + given.rawValue + R"(", "message": ")" + refusalMessage + "\"}";
    // The same "retry-after" of 90 goes with each code, so the cases without a wait also show that
    // it is ignored there.
    EXPECT_EQ(relayo::serverError(400, body, "90"), given.becomes);
}

INSTANTIATE_TEST_SUITE_P(Every, ServerErrorCodes, testing::ValuesIn(codeCases));

TEST(ServerErrorCodes, AreListedInTheServicesOrder) {
    std::vector<Code> expected;
    for (const auto& entry : codeCases) {
        expected.push_back(entry.code);
    }
    // The lists are compared whole: a code missing from the table, one too many or two in swapped
    // places all fail. This also keeps a code from going untested because its row was forgotten.
    const auto& all = relayo::allServerErrorCodes();
    EXPECT_EQ(std::vector<Code>(all.begin(), all.end()), expected);
}

TEST(ServerErrorCodes, AnyOtherTextIsNoCode) {
    // Matching is exact, with no trimming, no folding of letter case and no hyphen in place of the
    // underscore. A known code at the start is not enough either, as "job_unavailable_now" shows.
    for (const std::string_view text : {"", "Invalid_Key", "INVALID_KEY", "invalid_key ", " invalid_key", "invalid-key",
                                        "invalid_key\n", "job_unavailable_now"}) {
        EXPECT_EQ(relayo::serverErrorCode(text), std::nullopt) << text;
    }
}

// A refusal's status, body and "retry-after" text, and what they mean.
struct AnswerCase {
    // Becomes part of the test's name through the function at the end of the list, so it must be
    // unique there and hold only letters, digits and underscores.
    std::string name;
    int status;
    std::string body;
    std::optional<std::string> retryAfter;
    ServerError expected;

    friend void PrintTo(const AnswerCase& given, std::ostream* out) { *out << given.name; }
};

class ServerErrorOfAnAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(ServerErrorOfAnAnswer, NamesWhatTheServiceMeant) {
    const auto& given = GetParam();
    // serverError takes a view, not a string. The view points into the test's parameter, which
    // outlives the call.
    const auto retryAfter =
        given.retryAfter ? std::optional<std::string_view>{*given.retryAfter} : std::optional<std::string_view>{};
    EXPECT_EQ(relayo::serverError(given.status, given.body, retryAfter), given.expected);
}

// A code in a body with "ok" false decides before the status, even in a 200 or a 502. Without a
// code, 429 means RateLimited, 426 means UpdateRequired, and the other statuses here become Other
// with the message, if there is one. If "ok" is not false, code and message are both ignored: 401
// with "ok" true gives other(401). One part of the wrong type spoils the whole body, so a number
// as the message under relayo_not_available leaves only the 403. The last row needs the s suffix
// to keep the bytes after the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerErrorOfAnAnswer,
    testing::Values(
        AnswerCase{"PairingRateLimitWithItsWait", 429, R"({"ok": false, "error": "pairing_rate_limited"})", "120",
                   rateLimited(120)},
        AnswerCase{"RateLimitWithoutABody", 429, "", std::nullopt, rateLimited(std::nullopt)},
        AnswerCase{"RateLimitWithADateForItsWait", 429, "", "Wed, 21 Oct 2015 07:28:00 GMT",
                   rateLimited(std::nullopt)},
        AnswerCase{"RateLimitWithAnExponentForItsWait", 429, "", "1e30", rateLimited(std::nullopt)},
        AnswerCase{"RateLimitWithSpacesAroundItsWait", 429, "", " 120", rateLimited(std::nullopt)},
        AnswerCase{"RateLimitWithAnUnreadableBody", 429, "{", "60", rateLimited(60)},
        AnswerCase{"UpgradeRequiredWithoutABody", 426, "", std::nullopt, {ServerError::UpdateRequired{}}},
        AnswerCase{"ACodeWinsOverUpgradeRequired", 426, R"({"ok": false, "error": "route_not_found"})",
                   std::nullopt, other(426, "route_not_found")},
        AnswerCase{"ACodeWinsOverTooManyRequests", 429, R"({"ok": false, "error": "invalid_body"})", "30",
                   other(429, "invalid_body")},
        AnswerCase{"ACodeWinsOverAServerFailure", 502, R"({"ok": false, "error": "update_required"})", std::nullopt,
                   {ServerError::UpdateRequired{}}},
        AnswerCase{"ACodeCountsEvenInASuccess", 200, R"({"ok": false, "error": "poll_replaced"})", std::nullopt,
                   {ServerError::PollReplaced{}}},
        AnswerCase{"ServerFailureWithoutACode", 503, "", std::nullopt, other(503)},
        AnswerCase{"ServerFailureWithAMessage", 500, R"({"ok": false, "message": "Down for maintenance."})",
                   std::nullopt, other(500, std::nullopt, "Down for maintenance.")},
        AnswerCase{"CodeIgnoredWhenOkIsTrue", 401, R"({"ok": true, "error": "device_removed", "message": "Gone."})",
                   std::nullopt, other(401)},
        AnswerCase{"CodeIgnoredWithoutOk", 401, R"({"error": "device_removed", "message": "Gone."})", std::nullopt,
                   other(401)},
        AnswerCase{"CodeIgnoredWhenOkIsNull", 401, R"({"ok": null, "error": "device_removed"})", std::nullopt,
                   other(401)},
        AnswerCase{"InvalidKeyWithoutAMessage", 401, R"({"ok": false, "error": "invalid_key"})", std::nullopt,
                   {ServerError::DeviceRemoved{""}}},
        AnswerCase{"DeviceRemovedWithANullMessage", 410, R"({"ok": false, "error": "device_removed", "message": null})",
                   std::nullopt, {ServerError::DeviceRemoved{""}}},
        AnswerCase{"RelayoNotAvailableWithAnEmptyMessage", 403,
                   R"({"ok": false, "error": "relayo_not_available", "message": ""})", std::nullopt,
                   {ServerError::RelayoNotAvailable{""}}},
        AnswerCase{"UnknownCodeKeptAsSent", 409,
                   R"({"ok": false, "error": "store_closed", "message": "The store is closed today."})", std::nullopt,
                   other(409, "store_closed", "The store is closed today.")},
        AnswerCase{"CodeInOtherLetterCaseIsUnknown", 400, R"({"ok": false, "error": "Invalid_Key"})", std::nullopt,
                   other(400, "Invalid_Key")},
        AnswerCase{"JobClaimedElsewhere", 409, R"({"ok": false, "error": "job_claimed_by_other_process"})",
                   std::nullopt, {ServerError::JobUnavailable{Code::jobClaimedByOtherProcess}}},
        AnswerCase{"OtherKeysIgnored", 400,
                   R"({"ok": false, "error": "pairing_code_used", "retryAfter": 5, "details": {"a": [1.5, null]}})",
                   std::nullopt, {ServerError::PairingCodeUsed{}}},
        AnswerCase{"HTMLNotFound", 404, "<!DOCTYPE html><html><body><h1>Not Found</h1></body></html>", std::nullopt,
                   other(404)},
        AnswerCase{"NotFoundWithAMessageOnly", 404, R"({"ok": false, "message": "No such route."})", std::nullopt,
                   other(404, std::nullopt, "No such route.")},
        AnswerCase{"NullCodeLeavesTheStatusToDecide", 429, R"({"ok": false, "error": null, "message": "Slow down."})",
                   "5", rateLimited(5)},
        // A body that is not an error body in every part says nothing at all.
        AnswerCase{"BodyAnArray", 400, R"([{"ok": false, "error": "invalid_key"}])", std::nullopt, other(400)},
        AnswerCase{"BodyAText", 400, R"("invalid_key")", std::nullopt, other(400)},
        AnswerCase{"OkANumber", 400, R"({"ok": 0, "error": "invalid_key", "message": "Gone."})", std::nullopt,
                   other(400)},
        AnswerCase{"OkAText", 400, R"({"ok": "false", "error": "invalid_key"})", std::nullopt, other(400)},
        AnswerCase{"CodeANumber", 400, R"({"ok": false, "error": 7, "message": "Gone."})", std::nullopt, other(400)},
        AnswerCase{"MessageANumber", 403, R"({"ok": false, "error": "relayo_not_available", "message": 5})",
                   std::nullopt, other(403)},
        AnswerCase{"TrailingBytes", 401, R"({"ok": false, "error": "invalid_key"} x)", std::nullopt, other(401)},
        AnswerCase{"Comment", 401, R"({"ok": false, /* */ "error": "invalid_key"})", std::nullopt, other(401)},
        AnswerCase{"BrokenUTF8", 403, "{\"ok\": false, \"error\": \"device_removed\", \"message\": \"\xff\"}",
                   std::nullopt, other(403)},
        AnswerCase{"NulInTheBody", 401, "{\"ok\": false, \0\"error\": \"invalid_key\"}"s,
                   std::nullopt, other(401)}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST(ServerErrorOfAnAnswer, ReadsRetryAfterInAnyLetterCase) {
    // Two of these headers match once letter case is ignored, and the first one wins: 120, not the
    // 5 under the lowercase name.
    const relayo::HTTPResponse answer{
        429,
        {{"Content-Type", "application/json"}, {"Retry-After", "120"}, {"retry-after", "5"}},
        R"({"ok": false, "error": "crash_report_upstream_rate_limited"})"};
    EXPECT_EQ(relayo::serverError(answer), rateLimited(120));
    EXPECT_EQ(relayo::serverError(relayo::HTTPResponse{429, {{"RETRY-AFTER", "61"}}, ""}), rateLimited(61));
    // The whole header name must match. "retry-after-ms" only begins like it, so the limit has no
    // known wait.
    EXPECT_EQ(relayo::serverError(relayo::HTTPResponse{429, {{"retry-after-ms", "61"}}, ""}), rateLimited(std::nullopt));
}

TEST(ServerErrorOfAnAnswer, ReadsALargeBodyWhole) {
    // The message is 1 << 20 = 1,048,576 letters long and must come back whole, so neither the
    // reading of the body nor the keeping of the message may cut it.
    const std::string body = R"({"ok": false, "error": "payload_too_large", "message": ")" + std::string(1 << 20, 'x') +
                             "\"}";
    EXPECT_EQ(relayo::serverError(413, body, std::nullopt), other(413, "payload_too_large", std::string(1 << 20, 'x')));
}

struct LaterCase {
    std::optional<double> seconds;
    std::string phrase;

    friend void PrintTo(const LaterCase& given, std::ostream* out) {
        if (given.seconds) {
            *out << *given.seconds << " s";
        } else {
            *out << "no wait";
        }
    }
};

class Later : public testing::TestWithParam<LaterCase> {};

TEST_P(Later, CountsWholeMinutesRoundedUp) {
    EXPECT_EQ(relayo::later(GetParam().seconds), GetParam().phrase);
}

// The seconds are divided by 60 and rounded up, so 61 s gives 2 minutes and 0.5 s gives 1, worded
// "a minute". Nothing turns into hours: 3600 s is 60 minutes. Absent, zero, negative and NaN waits
// give a plain "later", and so do those too long: 0x1p63 * 60 seconds are 2^63 minutes, one more
// than a signed 64-bit integer holds, while 2^63 - 1024 is still written out in full.
INSTANTIATE_TEST_SUITE_P(
    Cases, Later,
    testing::Values(LaterCase{std::nullopt, "later"}, LaterCase{0, "later"}, LaterCase{-5, "later"},
                    LaterCase{std::nan(""), "later"}, LaterCase{-std::numeric_limits<double>::infinity(), "later"},
                    LaterCase{0.5, "in a minute"}, LaterCase{30, "in a minute"}, LaterCase{60, "in a minute"},
                    LaterCase{61, "in 2 minutes"}, LaterCase{120, "in 2 minutes"}, LaterCase{121, "in 3 minutes"},
                    LaterCase{3600, "in 60 minutes"},
                    // The largest count of minutes a double holds below 2^63.
                    LaterCase{(0x1p63 - 1024) * 60, "in 9223372036854774784 minutes"},
                    // Waits whose minutes no 64-bit number holds.
                    LaterCase{0x1p63 * 60, "later"}, LaterCase{1e30, "later"},
                    LaterCase{std::numeric_limits<double>::max(), "later"},
                    LaterCase{std::numeric_limits<double>::infinity(), "later"}));

struct SentenceCase {
    ServerError error;
    std::string sentence;

    friend void PrintTo(const SentenceCase& given, std::ostream* out) { *out << given.sentence; }
};

class PairingFailureMessage : public testing::TestWithParam<SentenceCase> {};

TEST_P(PairingFailureMessage, TellsThePersonWhatToDo) {
    EXPECT_EQ(relayo::pairingFailureMessage(GetParam().error), GetParam().sentence);
    // The same function also takes an exception pointer, as a catch block can supply. A
    // ServerError inside it must give the same sentence as the error passed directly.
    EXPECT_EQ(relayo::pairingFailureMessage(std::make_exception_ptr(GetParam().error)), GetParam().sentence);
}

namespace {

// The tests compare the exact text, and the apostrophes here are typographic ones, so a straight
// apostrophe on either side would fail.
const std::string didNotWork = "Pairing didn’t work. Try again.";
const std::string cannotReach = "Can’t reach Pelmora. Check this computer’s internet connection and try again.";

}  // namespace

// A rate limit words its wait as later() does: 120 s gives "in 2 minutes", while no wait or 1e30
// gives "later". The service's message is shown for Other and RelayoNotAvailable when it is not
// empty. An empty one falls back to the general sentence for Other and to a fixed sentence for
// RelayoNotAvailable. The message of DeviceRemoved is not shown, and UnexpectedResponse and
// Unreachable share one sentence.
INSTANTIATE_TEST_SUITE_P(
    Cases, PairingFailureMessage,
    testing::Values(
        SentenceCase{rateLimited(120), "Too many pairing attempts. Try again in 2 minutes."},
        SentenceCase{rateLimited(30), "Too many pairing attempts. Try again in a minute."},
        SentenceCase{rateLimited(std::nullopt), "Too many pairing attempts. Try again later."},
        SentenceCase{rateLimited(1e30), "Too many pairing attempts. Try again later."},
        SentenceCase{{ServerError::RelayoNotAvailable{""}}, "This store uses Tallyport Ostrel on every computer."},
        SentenceCase{{ServerError::RelayoNotAvailable{"Ask Anna to switch Relayo on."}}, "Ask Anna to switch Relayo on."},
        SentenceCase{other(409, "store_closed", "The store is closed today."), "The store is closed today."},
        SentenceCase{other(409, "store_closed", ""), didNotWork}, SentenceCase{other(500), didNotWork},
        SentenceCase{{ServerError::PairingCodeInvalid{}},
                     "This pairing code isn’t correct. Check it, or get a new code in Tallyport."},
        SentenceCase{{ServerError::PairingCodeUsed{}}, "This pairing code was already used. Get a new code in Tallyport."},
        SentenceCase{{ServerError::PairingCodeExpired{}}, "This pairing code has expired. Get a new code in Tallyport."},
        SentenceCase{{ServerError::OstrelInactive{}}, "Ostrel is not active for this store, so this computer can’t be paired."},
        SentenceCase{{ServerError::UpdateRequired{}}, "Install the latest Pelmora Relayo, then pair again."},
        SentenceCase{{ServerError::UnexpectedResponse{}}, cannotReach},
        SentenceCase{{ServerError::Unreachable{}}, cannotReach},
        SentenceCase{{ServerError::DeviceRemoved{"Removed by Anna."}}, didNotWork},
        SentenceCase{{ServerError::JobUnavailable{Code::jobNotFound}}, didNotWork},
        SentenceCase{{ServerError::PollReplaced{}}, didNotWork}));

TEST(PairingFailureMessage, AnyOtherFailureGetsTheGeneralSentence) {
    // The exception's own text, "no key", must not reach the person.
    EXPECT_EQ(relayo::pairingFailureMessage(std::make_exception_ptr(std::runtime_error("no key"))), didNotWork);
    // An int is not a std::exception, so a handler for that type alone would let it escape; a
    // catch-all is needed to give a sentence here.
    EXPECT_EQ(relayo::pairingFailureMessage(std::make_exception_ptr(42)), didNotWork);
    EXPECT_EQ(relayo::pairingDidNotWorkMessage, didNotWork);
}

TEST(PairingFailureMessage, APairingTheKeyringDidNotTakeAsksForANewCode) {
    // A KeychainError has its own sentence instead of the general one, and the number it was made
    // with, 2, does not appear in it.
    EXPECT_EQ(relayo::pairingFailureMessage(std::make_exception_ptr(relayo::KeychainError(2))),
              "This computer couldn’t save its pairing in the keyring. Get a new code in Tallyport and try again.");
}
