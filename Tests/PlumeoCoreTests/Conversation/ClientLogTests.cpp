/*
 * Exercises the client log from both ends: record appends one JSON line per client start to a
 * file, and entries and lastStarts read the same file back. The log tests use fresh temporary
 * folders, so they share no file. Some compare the raw bytes on disk and others the decoded
 * entries, which separates what is written from what is merely tolerated on reading. The remaining
 * tests pin where the data files live and which exact client names map to a known app, the mapping
 * that lastStarts relies on.
 */
#include "PlumeoCore/Conversation/ClientLog.hpp"

#include "Platform/FileSystem.hpp"
#include "PlumeoCore/Conversation/LocalFiles.hpp"
#include "Support/TestSupport.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>

using plumeo::AIApp;
using plumeo::ClientLog;
using testing_support::ScopedEnvironment;
using testing_support::TemporaryFolder;
using testing_support::writeFile;

using testing_support::at;
using testing_support::permissions;

TEST(LocalFiles, LiveInTheDataFolder) {
    TemporaryFolder home;
    {
        // Set only inside this block, so the fallback checks further down start without this
        // absolute path in force.
        ScopedEnvironment data("XDG_DATA_HOME", (home.path() / "data").string());
        EXPECT_EQ(plumeo::LocalFiles::clients(), home.path() / "data/co.pelmora.plumeo/clients.jsonl");
        EXPECT_EQ(plumeo::LocalFiles::prints(), home.path() / "data/co.pelmora.plumeo/prints.jsonl");
        EXPECT_EQ(plumeo::LocalFiles::paused(), home.path() / "data/co.pelmora.plumeo/paused");
        EXPECT_EQ(plumeo::LocalFiles::noAsk(), home.path() / "data/co.pelmora.plumeo/no-ask.json");
        EXPECT_EQ(plumeo::LocalFiles::menuBarAppLock(), home.path() / "data/co.pelmora.plumeo/menu-bar-app.lock");
        EXPECT_EQ(plumeo::LocalFiles::openAtLoginTurnedOn(),
                  home.path() / "data/co.pelmora.plumeo/open-at-login-turned-on");
    }
    // The fallback is built from HOME, so it points into the temporary folder and the expected
    // path does not depend on who runs the test.
    ScopedEnvironment homeVariable("HOME", home.path().string());
    // An empty or relative XDG_DATA_HOME counts as unset. With "relative/data" the folder is still
    // .local/share under HOME, not a path that would move with the working directory.
    for (const char* notAbsolute : {"", "relative/data"}) {
        ScopedEnvironment data("XDG_DATA_HOME", std::string(notAbsolute));
        EXPECT_EQ(plumeo::LocalFiles::folder(), home.path() / ".local/share/co.pelmora.plumeo");
    }
}

TEST(ClientLog, CreatesItsFolderAndAPrivateFile) {
    TemporaryFolder folder;
    // Two levels are absent here, "missing" and "co.pelmora.plumeo". Both have to be created by
    // record, and both are checked for owner-only access below.
    const ClientLog log{folder.path() / "missing/co.pelmora.plumeo/clients.jsonl"};
    log.record("claude-code", at("2025-06-18T09:30:00Z"));
    EXPECT_EQ(permissions(log.file), 0600);
    EXPECT_EQ(permissions(log.file.parent_path()), 0700);
    EXPECT_EQ(permissions(log.file.parent_path().parent_path()), 0700);
    EXPECT_EQ(platform::readWholeFile(log.file), "{\"client\":\"claude-code\",\"time\":\"2025-06-18T09:30:00Z\"}\n");
}

TEST(ClientLog, AppendsOneLinePerRecordInOrder) {
    TemporaryFolder folder;
    const ClientLog log{folder.path() / "clients.jsonl"};
    log.record("first", at("2025-06-18T09:30:00Z"));
    // Holds a character JSON must escape and one it may leave alone: the quotes gain a backslash
    // in the file, the slash stays bare, and entries must undo the escaping.
    log.record("a \"quoted\"/name", at("2025-06-18T10:00:00Z"));
    EXPECT_EQ(platform::readWholeFile(log.file),
              "{\"client\":\"first\",\"time\":\"2025-06-18T09:30:00Z\"}\n"
              "{\"client\":\"a \\\"quoted\\\"/name\",\"time\":\"2025-06-18T10:00:00Z\"}\n");
    const std::vector<ClientLog::Entry> expected{{"first", at("2025-06-18T09:30:00Z")},
                                                 {"a \"quoted\"/name", at("2025-06-18T10:00:00Z")}};
    EXPECT_EQ(log.entries(), expected);
}

TEST(ClientLog, RecordFailsWithTheErrorOfTheStepThatFailed) {
    TemporaryFolder folder;
    // A plain file stands where the log's parent folder should be, so the folder cannot be made.
    writeFile(folder.path() / "file", "");
    const ClientLog underAFile{folder.path() / "file/clients.jsonl"};
    EXPECT_THROW(underAFile.record("x", at("2025-06-18T09:30:00Z")), std::system_error);
    // Here the parent exists but a directory occupies the log's own path, so the failure comes
    // from opening the file rather than from preparing its folder.
    std::filesystem::create_directory(folder.path() / "clients.jsonl");
    const ClientLog aFolder{folder.path() / "clients.jsonl"};
    EXPECT_THROW(aFolder.record("x", at("2025-06-18T09:30:00Z")), std::system_error);
}

// A client chooses its name; the log keeps at most 1,024 bytes of it, cut
// at the end of a character.
struct LongNameCase {
    // Doubles as the test's name once the generator below has turned it into camel case, so two
    // cases must not differ only in punctuation.
    std::string what;
    std::string name;
    std::string kept;
};

// Prints the short description on failure instead of names that run to thousands of bytes.
void PrintTo(const LongNameCase& nameCase, std::ostream* out) { *out << nameCase.what; }

class ClientLogLongName : public testing::TestWithParam<LongNameCase> {};

TEST_P(ClientLogLongName, IsCutAtTheLimitWithoutSplittingACharacter) {
    TemporaryFolder folder;
    const ClientLog log{folder.path() / "clients.jsonl"};
    log.record(GetParam().name, at("2025-06-18T09:30:00Z"));
    const auto written = platform::readWholeFile(log.file);
    ASSERT_TRUE(written.has_value());
    // Checks the file itself, since entries alone could not tell a name cut when written from one
    // cut when read. The text around the name takes 44 bytes with this time and the line feed, so
    // 64 leaves a little room.
    EXPECT_LE(written->size(), ClientLog::longestClient + 64);
    const std::vector<ClientLog::Entry> expected{{GetParam().kept, at("2025-06-18T09:30:00Z")}};
    EXPECT_EQ(log.entries(), expected);
}

namespace {

std::string times(std::size_t count, const std::string& text) {
    std::string repeated;
    repeated.reserve(count * text.size());
    for (std::size_t index = 0; index < count; ++index) repeated += text;
    return repeated;
}

// One byte short of the limit: whatever follows has a single byte left, so each multi-byte letter
// appended to it straddles the cut.
const std::string a1023 = times(1023, "a");

}  // namespace

// Not among the cases above: every test process would make those ten
// megabytes as it starts.
TEST(ClientLog, ATenMegabyteNameIsCutAtTheLimit) {
    TemporaryFolder folder;
    const ClientLog log{folder.path() / "clients.jsonl"};
    log.record(times(10'000'000, "a"), at("2025-06-18T09:30:00Z"));
    const std::vector<ClientLog::Entry> expected{{times(1024, "a"), at("2025-06-18T09:30:00Z")}};
    EXPECT_EQ(log.entries(), expected);
}

// The first name is 2,048 bytes of two-byte letters cut to 1,024, which is 512 whole letters. In
// the emoji case 1,013 letters leave 11 bytes, exactly room for two people and a joiner (4 + 3 +
// 4), yet the 18-byte family is dropped whole. Under thousands of accents, "e" and 511 two-byte
// marks make 1,023 bytes and another mark would make 1,025. Each bad byte becomes three bytes, so
// 341 of them fill 1,023.
INSTANTIATE_TEST_SUITE_P(
    Names, ClientLogLongName,
    testing::Values(
        LongNameCase{"exactly the limit", times(1024, "\u00e9").substr(0, 1024), times(512, "\u00e9")},
        LongNameCase{"one byte over", times(1025, "b"), times(1024, "b")},
        // A two-byte and a three-byte letter whose first byte is within the
        // limit and whose last is beyond it.
        LongNameCase{"two-byte letter across the limit", a1023 + "\u00e9" + "tail", a1023},
        LongNameCase{"three-byte letter across the limit", a1023.substr(1) + "\u20ac" + "tail", a1023.substr(1)},
        // A letter with its accent, and an emoji family joined by zero-width
        // joiners, are each one character and go whole or not at all.
        LongNameCase{"accent beyond the limit", a1023 + "e\u0301", a1023},
        LongNameCase{"joined emoji across the limit",
                     a1023.substr(10) + "\U0001F469\u200D\U0001F469\u200D\U0001F467" + times(2000, "x"),
                     a1023.substr(10)},
        LongNameCase{"four-byte letter ending at the limit", a1023.substr(3) + "\U0001F600" + "z",
                     a1023.substr(3) + "\U0001F600"},
        // One character longer than the limit is cut between two scalars.
        LongNameCase{"a letter under thousands of accents", "e" + times(2000, "\u0301"), "e" + times(511, "\u0301")},
        // Bytes that are not UTF-8 come back as U+FFFD, within the limit.
        LongNameCase{"bytes that are not UTF-8", times(2000, "\xff"), times(341, "\ufffd")}),
    [](const testing::TestParamInfo<LongNameCase>& info) {
        // The description in camel case: "one byte over" gives oneByteOver.
        std::string name;
        bool capital = false;
        for (const char letter : info.param.what) {
            // GoogleTest does not accept spaces or hyphens in a parameter name. The cast matters
            // because isalnum is undefined for a negative char.
            if (!std::isalnum(static_cast<unsigned char>(letter))) {
                // A separator before the first kept letter must not capitalise it, hence the test
                // for an empty name.
                capital = !name.empty();
                continue;
            }
            name.push_back(capital ? static_cast<char>(std::toupper(static_cast<unsigned char>(letter))) : letter);
            capital = false;
        }
        return name;
    });

TEST(ClientLog, ReadsBackOnlyTheLinesThatDecode) {
    TemporaryFolder folder;
    const ClientLog log{folder.path() / "clients.jsonl"};
    // One good line among a non-JSON line, an empty one, a client that is a number, a time that is
    // no date, an object without a time, and an array. Each bad line is skipped without hiding the
    // good one.
    writeFile(log.file,
              "not json\n\n"
              "{\"client\":\"codex-mcp-client\",\"time\":\"2025-06-18T09:30:00Z\"}\n"
              "{\"client\":5,\"time\":\"2025-06-18T09:30:00Z\"}\n"
              "{\"client\":\"x\",\"time\":\"yesterday\"}\n"
              "{\"client\":\"x\"}\n"
              "[1]\n");
    const std::vector<ClientLog::Entry> expected{{"codex-mcp-client", at("2025-06-18T09:30:00Z")}};
    EXPECT_EQ(log.entries(), expected);
}

TEST(ClientLog, UnreadableLogsGiveNoEntries) {
    TemporaryFolder folder;
    EXPECT_TRUE(ClientLog{folder.path() / "missing.jsonl"}.entries().empty());
    const ClientLog notUTF8{folder.path() / "clients.jsonl"};
    // Stricter than for a line that fails to decode: one byte that is not UTF-8 makes the whole
    // log unreadable, so even the valid first line is not returned.
    writeFile(notUTF8.file, "{\"client\":\"claude-code\",\"time\":\"2025-06-18T09:30:00Z\"}\n\xFF\n");
    EXPECT_TRUE(notUTF8.entries().empty());
}

TEST(ClientLog, LastStartsKeepsTheLatestTimeOfEachApp) {
    TemporaryFolder folder;
    const ClientLog log{folder.path() / "clients.jsonl"};
    // The later time is recorded first, so taking the last line of the file instead of the
    // greatest time would give 09:00.
    log.record("claude-code", at("2025-06-18T10:00:00Z"));
    log.record("claude-code", at("2025-06-18T09:00:00Z"));
    // The newest record of all, but its name belongs to no known app, so it must not appear in the
    // result.
    log.record("some-other-client", at("2025-06-18T11:00:00Z"));
    log.record("claude-ai", at("2025-06-18T08:00:00Z"));
    // A second name for the same app as "claude-ai". The two share one key, and 08:30 wins over
    // 08:00.
    log.record("local-agent-mode-pelmora-plumeo", at("2025-06-18T08:30:00Z"));
    const std::map<AIApp, platform::Date> expected{{AIApp::claudeCode, at("2025-06-18T10:00:00Z")},
                                                   {AIApp::claudeDesktop, at("2025-06-18T08:30:00Z")}};
    EXPECT_EQ(log.lastStarts(), expected);
}

TEST(AIApp, IsKnownByItsExactClientName) {
    EXPECT_EQ(plumeo::aiApp("claude-ai"), AIApp::claudeDesktop);
    EXPECT_EQ(plumeo::aiApp("local-agent-mode-pelmora-plumeo"), AIApp::claudeDesktop);
    EXPECT_EQ(plumeo::aiApp("claude-code"), AIApp::claudeCode);
    EXPECT_EQ(plumeo::aiApp("codex-mcp-client"), AIApp::codex);
    // Near misses: other case, a trailing space, a bare prefix, nothing, and a shortened name.
    // Matching is by the whole string, without trimming or folding.
    for (const char* other : {"Claude-AI", "claude-ai ", "claude", "", "codex"}) {
        EXPECT_EQ(plumeo::aiApp(other), std::nullopt) << other;
    }
}
