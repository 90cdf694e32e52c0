#include "RelayoCore/AgentKeyError.hpp"
#include "RelayoCore/API/CurlTransport.hpp"
#include "RelayoCore/API/RelayoAPI.hpp"
#include "RelayoCore/API/ServerError.hpp"
#include "RelayoCore/Support/SupportLogOutcome.hpp"
#include "RelayoCore/Support/SupportLogSubmission.hpp"

#include "Support/StandInStore.hpp"
#include "Support/TestSupport.hpp"

#include <sys/utsname.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

using relayo::AgentKeyError;
using relayo::PrintLogEntry;
using relayo::ReportedPrinter;
using relayo::ServerError;
using relayo::SupportLogOutcome;
using relayo::SupportLogSubmission;
using testing_support::StandInStore;
using namespace std::chrono_literals;

namespace {

// A fixed id makes two submissions of the same input comparable. Its bytes are written in order as
// lower-case hex, so 0x0F, 0x8E, 0x2C, 0x4A become the leading "0f8e2c4a" of the text in the body.
const relayo::UUID submissionId{0x0F, 0x8E, 0x2C, 0x4A, 0x5B, 0x6D, 0x4E, 0x7F,
                                0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B};

SupportLogSubmission submission(const std::optional<std::string>& note = std::nullopt,
                                const std::vector<ReportedPrinter>& printers = {},
                                const std::vector<PrintLogEntry>& log = {}, std::string_view appVersion = "2.3 (41)",
                                std::string_view systemVersion = "Debian GNU/Linux 12 (bookworm)") {
    return SupportLogSubmission(submissionId, appVersion, systemVersion, note, printers, log);
}

nlohmann::json bodyOf(const SupportLogSubmission& submission) { return nlohmann::json::parse(submission.body); }

// Entries of the same size, newest first; each names its place in the log
// and holds "/" as the printers' and messages' texts do.
std::vector<PrintLogEntry> printLog(size_t count) {
    std::vector<PrintLogEntry> log;
    for (size_t index = 0; index < count; ++index) {
        char jobId[64];
        // Padding the index with zeros to 36 digits makes each id 40 characters long, "vuk_"
        // included. The size arithmetic in the test that drops tenths rests on this: ids that grew
        // with the index would make later entries larger.
        std::snprintf(jobId, sizeof jobId, "vuk_%036zu", index);
        log.emplace_back("2025-06-18T09:30:00Z", "Zebra ZD421 / front desk", "na_index-4x6_4x6in",
                         PrintLogEntry::Outcome::failed, std::string(100, 'm') + " /dev/usb/lp0 went away / try again",
                         jobId);
    }
    return log;
}

// State, AirPrint and papers keep their defaults, which the body shows as "online", false and a
// paperCount of 0. An empty name is used to measure a body before a name is added to fill it.
ReportedPrinter printerNamed(std::string name) {
    ReportedPrinter printer;
    printer.queue = "Zebra_ZD421";
    printer.name = std::move(name);
    return printer;
}

}  // namespace

TEST(SupportLogSubmission, BodyHoldsTheIdVersionsPrintersAndEntries) {
    ReportedPrinter zebra = printerNamed("Zebra ZD421");
    // Papers reach the body just as a number, here 2, and the driver does not reach it at all.
    zebra.papers = {{"na_index-4x6_4x6in", 101.6, 152.4, "4 × 6"}, {"oe_2x1-label_2x1in", 50.8, 25.4, std::nullopt}};
    zebra.driver = "Zebra ZPL";
    ReportedPrinter dymo = printerNamed("DYMO");
    dymo.queue = "DYMO_LabelWriter";
    dymo.state = ReportedPrinter::State::offline;
    dymo.airPrint = true;

    const auto log = printLog(2);
    const auto body = bodyOf(submission("Labels come out blank.", {zebra, dymo}, log));

    // Comparing the whole object catches an extra key as well as a missing or changed one; the
    // order of keys does not matter. The system's version goes under "macosVersion" on Linux too.
    EXPECT_EQ(body, (nlohmann::json{
                        {"submissionId", "0f8e2c4a-5b6d-4e7f-8a9b-0c1d2e3f4a5b"},
                        {"appVersion", "2.3 (41)"},
                        {"macosVersion", "Debian GNU/Linux 12 (bookworm)"},
                        {"note", "Labels come out blank."},
                        {"printers",
                         {{{"queue", "Zebra_ZD421"},
                           {"name", "Zebra ZD421"},
                           {"state", "online"},
                           {"airPrint", false},
                           {"paperCount", 2}},
                          {{"queue", "DYMO_LabelWriter"},
                           {"name", "DYMO"},
                           {"state", "offline"},
                           {"airPrint", true},
                           {"paperCount", 0}}}},
                        {"entries", {log[0].json(), log[1].json()}},
                    }));
}

TEST(SupportLogSubmission, IsBuiltTheSameWayEveryTime) {
    // Equal input gives an equal submission because the id is passed in and not drawn while
    // building.
    EXPECT_EQ(submission("note", {printerNamed("A")}, printLog(3)),
              submission("note", {printerNamed("A")}, printLog(3)));
    EXPECT_NE(relayo::randomUUID(), relayo::randomUUID());
    const std::string text = relayo::lowerCaseText(relayo::randomUUID());
    EXPECT_EQ(text.size(), 36u);
    EXPECT_TRUE(std::ranges::none_of(text, [](char c) { return c >= 'A' && c <= 'Z'; })) << text;
}

// The server's size limit is measured on the encoding that writes "/" as
// "\/", the body's bytes as they are sent.
TEST(SupportLogSubmission, WritesEverySlashEscaped) {
    const auto built = submission("See /var/log/cups/error_log", {}, printLog(1));
    // The raw string needs its own delimiter x, since the text holds )" after "bookworm" and would
    // end a plain raw string there.
    EXPECT_NE(built.body.find(R"x("macosVersion":"Debian GNU\/Linux 12 (bookworm)")x"), std::string::npos);
    EXPECT_NE(built.body.find(R"("note":"See \/var\/log\/cups\/error_log")"), std::string::npos);
    EXPECT_EQ(built.body.find("GNU/Linux"), std::string::npos);
    EXPECT_EQ(built.body.find('\n'), std::string::npos);
    EXPECT_EQ(bodyOf(built)["note"], "See /var/log/cups/error_log");
}

struct NoteCase {
    const char* what;
    std::optional<std::string> note;
    std::optional<std::string> sent;  // none: no "note" in the body
};

TEST(SupportLogSubmission, NoteIsTrimmedCutAndLeftOutWhenEmpty) {
    // The limit of 2,000 fits a count in UTF-16 units: the label emoji needs two units for its
    // first code point alone, so after 1,999 letters it would end past the limit and is dropped
    // whole. Trimming covers Unicode blanks such as U+2028 and comes before the cut; the other way
    // round, 100 spaces and 2,000 letters would leave 1,900 letters.
    const std::vector<NoteCase> cases{
        {"none", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt},
        {"only spaces and line breaks", " \n\t \r\n\u2028\u00A0 ", std::nullopt},
        {"trimmed", "\n  Labels print blank.\r\n", "Labels print blank."},
        {"lines inside kept", "First line.\n\nSecond line.", "First line.\n\nSecond line."},
        {"2,500 characters", std::string(2'500, 'a'), std::string(2'000, 'a')},
        {"cut before a character that does not fit whole", std::string(1'999, 'a') + "🏷️",
         std::string(1'999, 'a')},
        {"trimmed before it is cut", std::string(100, ' ') + std::string(2'000, 'b'), std::string(2'000, 'b')},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        const auto body = bodyOf(submission(testCase.note));
        if (testCase.sent) {
            // The default makes a missing note show up as a failed comparison; operator[] on this
            // const object needs the key to be there.
            EXPECT_EQ(body.value("note", "(absent)"), *testCase.sent);
        } else {
            EXPECT_FALSE(body.contains("note"));
        }
    }
}

TEST(SupportLogSubmission, VersionsAreOneLineTrimmedAndCut) {
    // Each line break turns into a space of its own, so "\r\n" leaves two, and U+2029, U+200B and
    // U+0085 become spaces as well, while U+3000 inside the text stays. The cut comes at 64: after
    // 63 letters "é" still fits, though it is two bytes in UTF-8, but the printer emoji takes two
    // UTF-16 units and would reach 65. A byte that is not UTF-8 becomes U+FFFD, and a version of
    // nothing but blanks is sent as an empty string.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"2.3\n(build 41)", "2.3 (build 41)"},
        {"2.3\r\n(41)", "2.3  (41)"},
        {"\t\t2.3 (41)\t", "2.3 (41)"},
        {"\n 2.3 \u2028", "2.3"},
        {"2.3\u2029beta\u200Bone\u0085x", "2.3 beta one x"},
        {"  \u00A0Debian\u3000GNU/Linux  ", "Debian\u3000GNU/Linux"},
        {std::string(70, 'x'), std::string(64, 'x')},
        {std::string(63, 'x') + "é", std::string(63, 'x') + "é"},
        {std::string(63, 'x') + "🖨", std::string(63, 'x')},
        {"Linux \xff", "Linux \uFFFD"},
        {"\n\t\r", ""},
    };
    for (const auto& [given, sent] : cases) {
        SCOPED_TRACE(given);
        const auto body = bodyOf(submission(std::nullopt, {}, {}, given, given));
        EXPECT_EQ(body["appVersion"], sent);
        EXPECT_EQ(body["macosVersion"], sent);
    }
}

// How many of the log's entries, from the newest on, the body holds in
// order, counted by their ids.
size_t entriesIn(const std::string& body, const std::vector<PrintLogEntry>& log) {
    size_t count = 0;
    // Each search starts where the last id was found, so an entry out of order ends the count just
    // as a missing one does. The position need not move past the match because the ids differ, and
    // the quotes make an id match as a whole JSON string.
    for (size_t at = 0; count < log.size(); ++count) {
        at = body.find('"' + log[count].jobId + '"', at);
        if (at == std::string::npos) break;
    }
    return count;
}

TEST(SupportLogSubmission, KeepsTheNewest5000Entries) {
    // Indexes 0 to 4,999 stay and 5,000 is the first to go. The first case of the next test shows
    // that 5,000 such entries fit the size limit, so it is the count that cuts here.
    const auto log = printLog(7'000);
    const auto body = submission(std::nullopt, {}, log).body;
    EXPECT_EQ(entriesIn(body, log), 5'000u);
    EXPECT_EQ(body.find(log[5'000].jobId), std::string::npos);
    EXPECT_EQ(bodyOf(submission(std::nullopt, {}, {log.begin(), log.begin() + 3}))["entries"],
              (nlohmann::json{log[0].json(), log[1].json(), log[2].json()}));
}

// The oldest tenth goes at each pass, at least one entry, until the body
// fits. A printer's long name puts the body where a case needs it: the
// name's bytes add to the body one for one, and so does each entry, all of
// one size.
TEST(SupportLogSubmission, DropsTheOldestTenthUntilTheBodyFits) {
    struct Case {
        const char* what;
        size_t entries;
        size_t fitting;         // entries that fit when the name is as long as it can be for them
        std::ptrdiff_t beyond;  // bytes added to that length
        size_t kept;
    };
    // Five thousand entries shrink to 4,500, 4,050 and 3,645, each pass taking a tenth of what is
    // left (500, 450, 405). Twelve shrink to 11, 10, 9 and 8: a tenth of 12, 11 or 10 is one in
    // whole numbers, and a tenth of 9 would be none, so the minimum of one applies.
    const std::vector<Case> cases{
        {"exactly the limit is sent unchanged", 5'000, 5'000, 0, 5'000},
        {"one byte more loses a tenth", 5'000, 5'000, 1, 4'500},
        {"a tenth of the rest at the next pass", 5'000, 4'050, 0, 4'050},
        {"not a byte more than needed", 5'000, 4'050, 1, 3'645},
        {"one entry a pass below ten", 12, 8, 0, 8},
    };
    const auto log = printLog(5'000);
    const auto unnamedSize = [&](size_t entries) {
        return submission(std::nullopt, {printerNamed("")},
                          {log.begin(), log.begin() + static_cast<std::ptrdiff_t>(entries)})
            .body.size();
    };
    // The first entry is measured apart because it has no comma before it; each further one adds
    // its own bytes and a comma.
    const size_t withOne = unnamedSize(1);
    const size_t eachMore = unnamedSize(2) - withOne;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        const size_t unnamed = withOne + (testCase.fitting - 1) * eachMore;
        // This fills the body to the limit exactly, plus the bytes beyond. The letter n needs no
        // escaping, so one character is one byte. The unnamed body must not exceed largestBody, or
        // the unsigned subtraction wraps round.
        const std::string name(SupportLogSubmission::largestBody - unnamed + static_cast<size_t>(testCase.beyond), 'n');

        const std::vector<PrintLogEntry> given(log.begin(),
                                               log.begin() + static_cast<std::ptrdiff_t>(testCase.entries));
        const auto body = submission(std::nullopt, {printerNamed(name)}, given).body;
        EXPECT_EQ(entriesIn(body, given), testCase.kept);
        // The dropped entries come off the size that was aimed at. With 5,000 fitting, one byte
        // beyond and 4,500 kept, that is the limit less 500 entries plus one byte. An exact size
        // shows that nothing but entries was removed.
        EXPECT_EQ(body.size(), SupportLogSubmission::largestBody - (testCase.fitting - testCase.kept) * eachMore +
                                   static_cast<size_t>(testCase.beyond));
    }
}

TEST(SupportLogSubmission, ABodyTooLargeWithoutEntriesIsSentWhole) {
    // The name alone is as long as the limit, so dropping all 30 entries cannot make the body fit.
    // The passes still end at zero entries, "entries" stays as an empty array, and neither the
    // name nor the note is cut.
    const std::string name(SupportLogSubmission::largestBody, 'n');
    const auto body = bodyOf(submission("note", {printerNamed(name)}, printLog(30)));
    EXPECT_EQ(body["entries"], nlohmann::json::array());
    EXPECT_EQ(body["printers"][0]["name"], name);
    EXPECT_EQ(body["note"], "note");
}

// Runs the version lookup on files in a temporary folder in place of the computer's own, so the
// result depends on the texts a test writes and, in the fallback, on the running kernel.
class OperatingSystemVersion : public testing::Test {
protected:
    std::string versionFrom(const std::optional<std::string>& etc, const std::optional<std::string>& usrLib) {
        if (etc) testing_support::writeFile(folder.path() / "etc-os-release", *etc);
        if (usrLib) testing_support::writeFile(folder.path() / "lib-os-release", *usrLib);
        return relayo::operatingSystemVersion({folder.path() / "etc-os-release", folder.path() / "lib-os-release"});
    }

    // The expected fallback is read from the running kernel, since its release differs between the
    // computers that run the tests.
    static std::string kernel() {
        utsname system{};
        ::uname(&system);
        return std::string(system.sysname) + " " + system.release;
    }

    testing_support::TemporaryFolder folder;
};

TEST_F(OperatingSystemVersion, IsThePrettyNameOfTheFirstOSReleaseFile) {
    // Both files have a pretty name and the first one wins; its double quotes are not part of the
    // value.
    EXPECT_EQ(versionFrom("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
                          "PRETTY_NAME=Other"),
              "Debian GNU/Linux 12 (bookworm)");
}

TEST_F(OperatingSystemVersion, ComesFromTheSecondFileWhenTheFirstIsMissing) {
    EXPECT_EQ(versionFrom(std::nullopt, "# Fedora\nPRETTY_NAME='Fedora Linux 40 (Workstation Edition)'\n"),
              "Fedora Linux 40 (Workstation Edition)");
}

TEST_F(OperatingSystemVersion, IsUnquotedAsTheShellReadsIt) {
    EXPECT_EQ(versionFrom("PRETTY_NAME=\"Acme \\\"Rocket\\\" \\$5 \\\\ Linux\"\n", std::nullopt),
              "Acme \"Rocket\" $5 \\ Linux");
    EXPECT_EQ(versionFrom("PRETTY_NAME=Plain\n#PRETTY_NAME=Commented\n", std::nullopt), "Plain");
    EXPECT_EQ(versionFrom("PRETTY_NAME=\"Ubuntu \xff\"\n", std::nullopt), "Ubuntu \uFFFD");
}

TEST_F(OperatingSystemVersion, IsTheKernelsNameAndReleaseWithoutAPrettyName) {
    // The first file exists but has no PRETTY_NAME, and that settles it: the second file's name is
    // not used. PRETTY_NAMES shows that the key is matched whole and not by its beginning.
    EXPECT_EQ(versionFrom("NAME=Distro\nPRETTY_NAMES=x\n", "PRETTY_NAME=\"Not this one\"\n"), kernel());
    EXPECT_EQ(versionFrom(std::nullopt, std::nullopt), kernel());
}

struct OutcomeTexts {
    SupportLogOutcome outcome;
    std::string title;
    std::string detail;
    bool canRetry;
};

TEST(SupportLogOutcome, TellsThePersonWhatHappened) {
    // 90 seconds read as 2 minutes, so the half minute is not cut off. A partly sent report puts
    // its message before the reference, or shows the reference alone when the message is empty.
    // PartlySent and Failed carry whether to retry, while Sent and RateLimited offer no retry.
    const std::vector<OutcomeTexts> cases{
        {{SupportLogOutcome::Sent{"SL-7Q2K"}},
         "Your log was sent to Pelmora support",
         "Reference: SL-7Q2K. Quote it when you contact support.",
         false},
        {{SupportLogOutcome::PartlySent{"SL-7Q2K", "The attachments are still on their way.", true}},
         "Support got your report, but not the log yet",
         "The attachments are still on their way. Reference: SL-7Q2K.",
         true},
        {{SupportLogOutcome::PartlySent{"SL-7Q2K", "", false}},
         "Support got your report, but not the log yet",
         "Reference: SL-7Q2K.",
         false},
        {{SupportLogOutcome::RateLimited{90}},
         "Too many logs sent from this computer",
         "Please try again in 2 minutes.",
         false},
        {{SupportLogOutcome::RateLimited{std::nullopt}},
         "Too many logs sent from this computer",
         "Please try again later.",
         false},
        {{SupportLogOutcome::Failed{"No network.", true}}, "The log wasn’t sent", "No network.", true},
        {{SupportLogOutcome::Failed{"Refused.", false}}, "The log wasn’t sent", "Refused.", false},
    };
    for (const auto& [outcome, title, detail, canRetry] : cases) {
        SCOPED_TRACE(detail);
        EXPECT_EQ(outcome.title(), title);
        EXPECT_EQ(outcome.detail(), detail);
        EXPECT_EQ(outcome.canRetry(), canRetry);
    }
}

TEST(SupportLogOutcome, OfAnErrorTellsWhetherToTryAgain) {
    const auto server = [](ServerError::Reason reason) {
        return std::make_exception_ptr(ServerError{std::move(reason)});
    };
    const auto other = [&](int status, std::optional<std::string> code, std::optional<std::string> message) {
        return server(ServerError::Other{status, std::move(code), std::move(message)});
    };
    const auto failed = [](std::string message, bool canRetry) {
        return SupportLogOutcome{SupportLogOutcome::Failed{std::move(message), canRetry}};
    };
    const std::string notActive = "Ostrel is not active for this store, so the log can’t be sent from this computer.";
    const std::string cannotReach = "Can’t reach Pelmora. Check this computer’s internet connection and try again.";
    const std::string tryAgain = "The log couldn’t be sent. Try again.";
    const std::string pairFirst = "Pair this computer with Tallyport first, so support knows which store it is.";

    // For the Other errors a message with text is shown as it is; without one a fixed sentence
    // stands in, which differs by whether a retry is offered. The 400 and 413 answers here rule a
    // retry out, while 500 and 502 allow one. RelayoNotAvailable gives way to the fixed text even
    // though it has a message. A runtime_error's own words, "disk full", are not shown to the
    // person.
    const std::vector<std::pair<std::exception_ptr, SupportLogOutcome>> cases{
        {server(ServerError::RateLimited{90}), {SupportLogOutcome::RateLimited{90}}},
        {server(ServerError::RateLimited{std::nullopt}), {SupportLogOutcome::RateLimited{std::nullopt}}},
        {server(ServerError::RelayoNotAvailable{"Not for this plan."}), failed(notActive, false)},
        {server(ServerError::OstrelInactive{}), failed(notActive, false)},
        {server(ServerError::DeviceRemoved{"Removed by Anna."}), failed("Removed by Anna.", false)},
        {server(ServerError::DeviceRemoved{""}), failed("This computer is no longer paired.", false)},
        {server(ServerError::UpdateRequired{}),
         failed("Install the latest Pelmora Relayo, then send the log again.", false)},
        {server(ServerError::UnexpectedResponse{}), failed(cannotReach, true)},
        {server(ServerError::Unreachable{}), failed(cannotReach, true)},
        {std::make_exception_ptr(AgentKeyError(AgentKeyError::Kind::notPaired)), failed(pairFirst, false)},
        {std::make_exception_ptr(AgentKeyError(AgentKeyError::Kind::pairingChanged)), failed(pairFirst, false)},
        {other(413, "support_log_too_large", std::nullopt), failed("The print log could not be sent.", false)},
        {other(413, "support_log_too_large", "Too big."), failed("Too big.", false)},
        {other(400, "invalid_body", std::nullopt), failed("The print log could not be sent.", false)},
        {other(502, "send_failed", "The mail server is down."), failed("The mail server is down.", true)},
        {other(500, std::nullopt, "Try in an hour."), failed("Try in an hour.", true)},
        {other(500, std::nullopt, ""), failed(tryAgain, true)},
        {other(500, std::nullopt, std::nullopt), failed(tryAgain, true)},
        {server(ServerError::PollReplaced{}), failed(tryAgain, true)},
        {server(ServerError::JobUnavailable{ServerError::Code::jobNotFound}), failed(tryAgain, true)},
        {std::make_exception_ptr(relayo::Cancelled()), failed(tryAgain, true)},
        {std::make_exception_ptr(std::runtime_error("disk full")), failed(tryAgain, true)},
    };
    for (size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(SupportLogOutcome::of(cases[index].first), cases[index].second);
    }
}

// send() scripts one answer and gives back the outcome whether the call returned it or threw, so a
// test need not know which answers come as exceptions.
class SupportLogRoute : public testing::Test {
protected:
    static constexpr const char* path = "/base/api/relayo/support-logs";

    SupportLogOutcome send(int status, const std::string& body, StandInStore::Headers headers = {}) {
        headers.emplace_back("content-type", "application/json");
        store.script(path, StandInStore::Answer(status, std::move(headers), body));
        try {
            return api.perform(api.sendSupportLog(sent, key));
        } catch (...) {
            return SupportLogOutcome::of(std::current_exception());
        }
    }

    // The store comes before the client because members are built in the order they are declared,
    // and the client needs the store's base URL.
    StandInStore store{StandInStore::Options{.basePath = "/base/", .appVersion = "2.3 (41)"}};
    relayo::RelayoAPI api{store.baseURL(), "2.3 (41)", std::make_shared<relayo::CurlTransport>()};
    const relayo::DeviceKey key{"k-7Hq2"};
    const SupportLogSubmission sent = submission("Blank labels since Monday.", {printerNamed("Zebra")}, printLog(20));
};

TEST_F(SupportLogRoute, SendsTheBodyAsItWasBuilt) {
    EXPECT_EQ(send(201, R"({"reference": "SL-7Q2K", "extra": [1]})"),
              SupportLogOutcome{SupportLogOutcome::Sent{"SL-7Q2K"}});

    const auto requests = store.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, path);
    auto headers = requests[0].headers;
    // The host depends on where the store listens and the length on the body, so neither belongs
    // in a fixed list. The other headers are compared in full, so an added one fails the test too.
    std::erase_if(headers,
                  [](const auto& header) { return header.first == "host" || header.first == "content-length"; });
    EXPECT_EQ(headers, (StandInStore::Headers{{"x-relayo-version", "2.3 (41)"},
                                              {"accept", "application/json"},
                                              {"authorization", "Bearer k-7Hq2"},
                                              {"content-type", "application/json"}}));
    // Compared as bytes, not as JSON: encoding the body anew could change its slashes and so its
    // size against the limit.
    EXPECT_EQ(requests[0].body, sent.body);
    EXPECT_EQ(api.sendSupportLog(sent, key).request.timeout, 90s);
}

TEST_F(SupportLogRoute, AnswersBecomeOutcomes) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        StandInStore::Headers headers;
        SupportLogOutcome outcome;
        std::string detail;
    };
    using Outcome = SupportLogOutcome;
    // A 409 with a reference becomes PartlySent, and here its error code decides on a retry:
    // files_not_attached allows one, send_failed does not. Without a reference the 409 is a plain
    // failure, and a reference does not soften a 503. A success status needs a reference that is
    // text; "{}" and the number 7 both end in the text for an unexpected response. A null message
    // counts as empty.
    const std::vector<Case> cases{
        {"sent",
         201,
         R"({"reference": "SL-1"})",
         {},
         {Outcome::Sent{"SL-1"}},
         "Reference: SL-1. Quote it when you contact support."},
        {"files not attached",
         409,
         R"({"ok": false, "error": "files_not_attached", "reference": "SL-2", "message": "The log is still uploading."})",
         {},
         {Outcome::PartlySent{"SL-2", "The log is still uploading.", true}},
         "The log is still uploading. Reference: SL-2."},
        {"files not attached, no message",
         409,
         R"({"error": "files_not_attached", "reference": "SL-3", "message": null})",
         {},
         {Outcome::PartlySent{"SL-3", "", true}},
         "Reference: SL-3."},
        {"another conflict",
         409,
         R"({"ok": false, "error": "send_failed", "reference": "SL-4", "message": "Mail is down."})",
         {},
         {Outcome::PartlySent{"SL-4", "Mail is down.", false}},
         "Mail is down. Reference: SL-4."},
        {"no reference",
         200,
         "{}",
         {},
         {Outcome::Failed{"Can’t reach Pelmora. Check this computer’s internet connection and try again.", true}},
         "Can’t reach Pelmora. Check this computer’s internet connection and try again."},
        {"a reference that is not text",
         201,
         R"({"reference": 7})",
         {},
         {Outcome::Failed{"Can’t reach Pelmora. Check this computer’s internet connection and try again.", true}},
         "Can’t reach Pelmora. Check this computer’s internet connection and try again."},
        {"too large",
         413,
         R"({"ok": false, "error": "support_log_too_large"})",
         {},
         {Outcome::Failed{"The print log could not be sent.", false}},
         "The print log could not be sent."},
        {"rate limited",
         429,
         R"({"ok": false, "error": "support_log_rate_limited"})",
         {{"retry-after", "90"}},
         {Outcome::RateLimited{90}},
         "Please try again in 2 minutes."},
        {"a reference with a refusal",
         503,
         R"({"ok": false, "reference": "SL-5", "message": "Down for upkeep."})",
         {},
         {Outcome::Failed{"Down for upkeep.", true}},
         "Down for upkeep."},
        {"a 409 without a reference",
         409,
         R"({"ok": false, "error": "files_not_attached", "message": "Try again."})",
         {},
         {Outcome::Failed{"Try again.", true}},
         "Try again."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        const auto outcome = send(testCase.status, testCase.body, testCase.headers);
        EXPECT_EQ(outcome, testCase.outcome);
        EXPECT_EQ(outcome.detail(), testCase.detail);
    }
}
