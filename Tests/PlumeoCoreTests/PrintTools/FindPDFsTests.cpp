/*
 * Checks the search for PDF files by part of their name: which names match, in what order and up
 * to what number they are answered, which folders are reported as not searched, and how the find
 * tool turns this into JSON. The tests work on real files in a temporary home folder. The fixture
 * points a `PDFFolders` at that home, helpers write files with fixed modification times, and the
 * answers are compared as paths relative to it. Tests of failures swap in links, replace the
 * `openError` hook or lower the process's limit of open files. The last groups exercise case
 * folding directly and then the tool, with its trimmed query, refusals and exact texts.
 */
#include "PlumeoCore/PrintTools/FindPDFs.hpp"

#include "Platform/Unicode.hpp"
#include "PlumeoCore/Conversation/Tool.hpp"
#include "Support/TestSupport.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <set>
#include <stdexcept>

using plumeo::FoundPDF;
using plumeo::FoundPDFs;
using plumeo::JSONValue;
using plumeo::PDFFolders;
using plumeo::UnsearchedFolder;
using testing_support::TemporaryFolder;
namespace fs = std::filesystem;

namespace {

using Seconds = std::chrono::seconds;
using Nanoseconds = std::chrono::nanoseconds;

// 2024-03-05T10:20:30Z.
constexpr long long baseTime = 1709634030;

// Seconds and nanoseconds stay separate parts, so years far outside the range of a single 64-bit
// count of nanoseconds can be given too.
platform::FileTime dateAt(long long seconds, long nanoseconds = 0) {
    return platform::FileTime{std::chrono::sys_seconds(Seconds(seconds)), Nanoseconds(nanoseconds)};
}

// Sets the file's modification time without following a link.
void setModified(const fs::path& file, long long seconds, long nanoseconds = 0) {
    // The first entry is the access time, the second the modification time; utimensat wants both,
    // and both get the same value.
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    if (::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        // Throwing ends the test at once; carrying on would leave the file with the current time
        // and make the order checks fail for a misleading reason.
        throw std::runtime_error("utimensat " + file.string());
    }
}

// A home folder with Downloads, Desktop and Documents in it.
class FindPDFs : public testing::Test {
protected:
    // GoogleTest builds a new fixture for each test and each parameter, so a test may delete or
    // replace these folders without disturbing another. The three start out empty, which lets a
    // test take one away with a plain `fs::remove`.
    FindPDFs() {
        for (const char* name : {"Downloads", "Desktop", "Documents"}) fs::create_directory(home() / name);
        folders.folders = {{"Downloads", home() / "Downloads"},
                           {"Desktop", home() / "Desktop"},
                           {"Documents", home() / "Documents"}};
        folders.home = home();
    }

    const fs::path& home() const { return temporary.path(); }

    // A file of the given bytes under the home folder, its folders made.
    fs::path file(const std::string& relative, long long modified = baseTime, const std::string& contents = "%PDF-") {
        // Files that differ only in place share `baseTime` unless a test says otherwise, so their
        // order is then decided by path. The default contents are five bytes long, the size that
        // the far time cases expect.
        const fs::path path = home() / relative;
        fs::create_directories(path.parent_path());
        testing_support::writeFile(path, contents);
        // The time has to be set after the contents are written, because writing sets it to the
        // current time.
        setModified(path, modified);
        return path;
    }

    // The paths found, relative to the home folder, in the order answered.
    std::vector<std::string> found(const std::string& query) const {
        std::vector<std::string> paths;
        for (const FoundPDF& pdf : folders.findPDFs(query).pdfs) {
            // `lexically_relative` works on the text alone and resolves no links, so a path that
            // was reached through a link would show up as such.
            paths.push_back(fs::path(pdf.path).lexically_relative(home()).string());
        }
        return paths;
    }

    // For tests where the order does not matter. A set hides repeated paths, so a test about
    // duplicates has to compare the vector from `found` instead.
    std::set<std::string> foundSet(const std::string& query) const {
        const auto paths = found(query);
        return {paths.begin(), paths.end()};
    }

    TemporaryFolder temporary;
    PDFFolders folders;
};

// The exact sentence expected for a search folder that is itself a symbolic link, whether or not
// its target exists.
std::string linkSentence(const std::string& folder) {
    return "The " + folder + " folder is a link to another place on this computer, which is not searched.";
}

// The exact sentence expected when opening a search folder fails with EPERM. EACCES gets a
// different one, with the system's own error text.
std::string privacySentence(const std::string& folder) {
    return "The system did not allow reading the " + folder +
           " folder. The user can allow it in the security settings that confine the app that started the print "
           "(for example Claude or a terminal).";
}

}  // namespace

// --- Which names match -----------------------------------------------------

struct NameCase {
    std::string query;
    std::set<std::string> expected;
};

// GoogleTest finds this by the type of its argument and uses it to name the case in its output, so
// it has to stay in the same namespace as the type.
void PrintTo(const NameCase& nameCase, std::ostream* out) { *out << '"' << nameCase.query << '"'; }

class FindPDFsByName : public FindPDFs, public testing::WithParamInterface<NameCase> {};

TEST_P(FindPDFsByName, MatchesPartOfTheNameIgnoringCaseAndNeedsThePDFExtension) {
    // The last five names include four that contain "invoice" or "pdf" but lack the extension:
    // `invoice.pdf.txt`, `invoice`, `invoicepdf` and a file named just `pdf`. They must stay out
    // of every answer, even for the query "pdf".
    for (const char* name : {"Downloads/invoice-2024.pdf", "Desktop/Invoice.PDF", "Documents/old/My Invoice.Pdf",
                             "Downloads/invoice.pdf.txt", "Downloads/invoice", "Downloads/invoicepdf",
                             "Documents/report.pdf", "Documents/pdf"}) {
        file(name);
    }
    EXPECT_EQ(foundSet(GetParam().query), GetParam().expected) << GetParam().query;
}

// The query has to occur in the name as one unbroken piece: "invoice.pdf" finds `Invoice.PDF` but
// not `invoice-2024.pdf`, where "-2024" stands between. "y invoice" shows that a match may start
// inside a word and run across a space.
INSTANTIATE_TEST_SUITE_P(
    Queries, FindPDFsByName,
    testing::Values(
        NameCase{"INVOICE", {"Downloads/invoice-2024.pdf", "Desktop/Invoice.PDF", "Documents/old/My Invoice.Pdf"}},
        NameCase{"invoice.pdf", {"Desktop/Invoice.PDF", "Documents/old/My Invoice.Pdf"}},
        NameCase{"y invoice", {"Documents/old/My Invoice.Pdf"}},
        // The extension is part of the name that is compared.
        NameCase{"pdf",
                 {"Downloads/invoice-2024.pdf", "Desktop/Invoice.PDF", "Documents/old/My Invoice.Pdf",
                  "Documents/report.pdf"}},
        NameCase{".PDF",
                 {"Downloads/invoice-2024.pdf", "Desktop/Invoice.PDF", "Documents/old/My Invoice.Pdf",
                  "Documents/report.pdf"}},
        // Folder names are not part of the file name.
        NameCase{"old", {}}, NameCase{"Documents", {}}, NameCase{"invoice-2025", {}}));

// A leading dot makes a name hidden. One hidden folder shuts off all that lies below it:
// `deeper/inside.pdf` is left out because of `.secret` above it, although neither of its own names
// is hidden. `.pdf` is left out too, although it ends in the extension.
TEST_F(FindPDFs, SkipsHiddenFilesAndEverythingInHiddenFolders) {
    file("Downloads/visible/deep/seen.pdf");
    file("Downloads/.hidden.pdf");
    file("Downloads/.pdf");
    file("Downloads/.cache/inside.pdf");
    file("Desktop/visible/.secret/deeper/inside.pdf");
    file("Documents/.Trash/deleted.pdf");
    EXPECT_EQ(found("pdf"), std::vector<std::string>{"Downloads/visible/deep/seen.pdf"});
}

// Covers links to a file inside the searched folders, to a file and a folder outside them, to
// another searched folder, and to nothing. If links were followed, `real.pdf` would appear again
// under Downloads and under `Desktop/linked-documents`; it may be listed only at its real place.
TEST_F(FindPDFs, NeverFollowsLinksInsideTheFolders) {
    const fs::path real = file("Documents/real.pdf");
    const fs::path outside = file("Elsewhere/outside.pdf");
    fs::create_directories(home() / "Elsewhere/folder");
    file("Elsewhere/folder/in-linked-folder.pdf");
    fs::create_symlink(real, home() / "Downloads/link-to-real.pdf");
    fs::create_symlink(outside, home() / "Downloads/link-to-outside.pdf");
    fs::create_symlink(home() / "Elsewhere/folder", home() / "Downloads/linked-folder");
    fs::create_symlink(home() / "Documents", home() / "Desktop/linked-documents");
    fs::create_symlink(home() / "missing.pdf", home() / "Desktop/dangling.pdf");
    EXPECT_EQ(found("pdf"), std::vector<std::string>{"Documents/real.pdf"});
}

TEST_F(FindPDFs, ListsOnlyRegularFilesButSearchesFoldersNamedLikePDFs) {
    file("Downloads/real.pdf");
    // A named pipe has a matching name but is not a regular file.
    ASSERT_EQ(::mkfifo((home() / "Downloads/pipe.pdf").c_str(), 0600), 0);
    // The folder's own name matches the query, yet only the file inside it is a match. The
    // extension must not keep the walk from going into a folder.
    fs::create_directories(home() / "Desktop/folder.pdf");
    file("Desktop/folder.pdf/inner.pdf");
    EXPECT_EQ(foundSet("pdf"), (std::set<std::string>{"Downloads/real.pdf", "Desktop/folder.pdf/inner.pdf"}));
}

TEST_F(FindPDFs, FindsTheMatchesOfEveryFolder) {
    file("Downloads/a/b/c/d/e/deep.pdf");
    file("Desktop/top.pdf");
    file("Documents/x/middle.pdf");
    EXPECT_EQ(foundSet("pdf"),
              (std::set<std::string>{"Downloads/a/b/c/d/e/deep.pdf", "Desktop/top.pdf", "Documents/x/middle.pdf"}));
}

// --- Order and limit ------------------------------------------------------

TEST_F(FindPDFs, AnswersTheTwentyNewestOfMoreMatchesNewestFirst) {
    // The remainders by 3 and by 4 spread the 25 files over twelve subfolders, so neighbours in
    // time lie in different folders and no order of walking gives the right answer by chance. File
    // 24, the newest, lands in `Downloads/sub0`, file 23 in `Documents/sub3`.
    const char* folderNames[] = {"Downloads", "Desktop", "Documents"};
    for (int index = 0; index < 25; ++index) {
        file(std::string(folderNames[index % 3]) + "/sub" + std::to_string(index % 4) + "/match-" +
                 std::to_string(index) + ".pdf",
             baseTime + index * 60);
    }
    // Newer than all the matches, but without "match" in its name. It must not use up one of the
    // twenty places.
    file("Downloads/newest-but-other.pdf", baseTime + 10'000);

    const FoundPDFs result = folders.findPDFs("match");
    ASSERT_EQ(result.pdfs.size(), FoundPDFs::limit);
    for (std::size_t rank = 0; rank < result.pdfs.size(); ++rank) {
        // The highest index is the newest, so rank 0 is file 24 and rank 19 is file 5; files 0 to
        // 4 fall off the end.
        const int index = 24 - static_cast<int>(rank);
        EXPECT_EQ(fs::path(result.pdfs[rank].path).filename(), "match-" + std::to_string(index) + ".pdf");
        EXPECT_EQ(result.pdfs[rank].modified, dateAt(baseTime + index * 60));
    }
}

TEST_F(FindPDFs, OrdersEqualTimesByPathAndComparesTimesToTheNanosecond) {
    // Four files share one time and must come in the byte order of their paths: "Documents" before
    // "Downloads", then "A.pdf" before "a/z.pdf" before "z.pdf", since a capital letter has a
    // lower code than a small one. Ignoring case applies to matching, not to this order.
    file("Documents/b.pdf");
    file("Downloads/z.pdf");
    file("Downloads/a/z.pdf");
    file("Downloads/A.pdf");
    file("Desktop/later.pdf");
    setModified(home() / "Desktop/later.pdf", baseTime, 1);  // one nanosecond newer
    file("Desktop/earlier.pdf");
    // One second less plus 999,999,999 nanoseconds is a single nanosecond before `baseTime`, so
    // this file comes last although its path sorts first.
    setModified(home() / "Desktop/earlier.pdf", baseTime - 1, 999'999'999);

    EXPECT_EQ(found("pdf"), (std::vector<std::string>{"Desktop/later.pdf", "Documents/b.pdf", "Downloads/A.pdf",
                                                      "Downloads/a/z.pdf", "Downloads/z.pdf", "Desktop/earlier.pdf"}));
    // The fraction must survive into the answer itself, not just decide the order.
    EXPECT_EQ(folders.findPDFs("later").pdfs.at(0).modified, dateAt(baseTime, 1));
}

// Modification times beyond what 64 bits of nanoseconds reach (the years
// 1677 to 2262). Some file systems keep any 64-bit count of seconds
// (tmpfs, btrfs, xfs); others, ext4 among them, keep a narrower range and
// clamp a time beyond it, and the cases they cannot hold are skipped there.
struct FarTime {
    const char* name;
    long long seconds;
    // The text expected for `modified` in the JSON.
    const char* written;
};

void PrintTo(const FarTime& farTime, std::ostream* out) { *out << farTime.name; }

class FindPDFsFarTime : public FindPDFs, public testing::WithParamInterface<FarTime> {};

TEST_P(FindPDFsFarTime, IsAnsweredWithItsYearAndInItsPlace) {
    const FarTime& far = GetParam();
    file("Downloads/now.pdf");
    const fs::path pdf = file("Downloads/far.pdf");
    // Set here directly and not through `setModified`, which would throw where the file system
    // refuses the time; such a case is to be skipped, not failed.
    const timespec times[2] = {{far.seconds, 5}, {far.seconds, 5}};
    struct stat status {};
    // Success alone proves nothing, since a file system may clamp the time silently, so the time
    // is read back and compared. `status` starts as zeros, which keeps the skip message well
    // defined when the first call fails and `stat` is never reached.
    if (::utimensat(AT_FDCWD, pdf.c_str(), times, 0) != 0 || ::stat(pdf.c_str(), &status) != 0 ||
        status.st_mtim.tv_sec != far.seconds) {
        GTEST_SKIP() << "the file system of " << home() << " does not keep the time " << far.seconds
                     << " (it kept " << status.st_mtim.tv_sec << "); a folder on tmpfs (TMPDIR=/dev/shm) does";
    }

    const FoundPDFs result = folders.findPDFs("pdf");
    // The far file comes first for the years after 2024 and last for those before. A time that
    // wrapped around in 64 bits could land on the wrong side of the ordinary file.
    const bool farIsNewer = far.seconds > baseTime;
    // At the very ends of its range a file system keeps no fraction of a
    // second.
    const FoundPDF expectedFar{pdf.string(), dateAt(far.seconds, status.st_mtim.tv_nsec), 5};
    const FoundPDF expectedNow{(home() / "Downloads/now.pdf").string(), dateAt(baseTime), 5};
    EXPECT_EQ(result.pdfs, farIsNewer ? (std::vector<FoundPDF>{expectedFar, expectedNow})
                                      : (std::vector<FoundPDF>{expectedNow, expectedFar}));
    // The expected text is put together by hand with the keys in alphabetical order. The path goes
    // in unescaped, so this relies on a temporary folder whose path needs no escaping in JSON.
    const std::string farJSON =
        R"({"modified":")" + std::string(far.written) + R"(","path":")" + pdf.string() + R"(","sizeBytes":5})";
    const std::string nowJSON = R"({"modified":"2024-03-05T10:20:30Z","path":")" +
                                (home() / "Downloads/now.pdf").string() + R"(","sizeBytes":5})";
    const std::string pdfsJSON = farIsNewer ? farJSON + "," + nowJSON : nowJSON + "," + farJSON;
    EXPECT_EQ(plumeo::JSONEncoder::wire().encode(result.json()),
              R"({"foldersNotSearched":[],"pdfs":[)" + pdfsJSON + "]}");
}

// Nanoseconds in 64 bits reach about 9,223,372,036 seconds either side of 1970, and even the year
// 2300, at 10,413,792,000, is past that. Years above 9999 are written with a plus sign, years
// before zero with a minus. The function at the end makes each `name` part of the test's name, so
// names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Times, FindPDFsFarTime,
    testing::Values(FarTime{"year2300", 10'413'792'000, "2300-01-01T00:00:00Z"},
                    FarTime{"year1600", -11'676'096'000, "1600-01-01T00:00:00Z"},
                    FarTime{"year10000", 253'402'300'800, "+10000-01-01T00:00:00Z"},
                    FarTime{"latest", std::numeric_limits<long long>::max(), "+292277026596-12-04T15:30:07Z"},
                    FarTime{"earliest", std::numeric_limits<long long>::min(), "-292277022657-01-27T08:29:52Z"}),
    [](const testing::TestParamInfo<FarTime>& info) { return std::string(info.param.name); });

TEST_F(FindPDFs, TheCutAtTwentyKeepsTheFirstPathsOfEqualTimes) {
    // The letter starts again after 26 files, so the order of creation is not the order of paths:
    // `same-a26` is written late but sorts second, right after `same-a0`. A search that simply
    // kept the first twenty files it met could lose it.
    for (int index = 0; index < 30; ++index) {
        file("Downloads/same-" + std::string(1, static_cast<char>('a' + index % 26)) + std::to_string(index) + ".pdf");
    }
    const auto paths = found("same");
    ASSERT_EQ(paths.size(), FoundPDFs::limit);
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    // The expected answer is worked out separately: all thirty names are sorted and cut at the
    // limit. With twenty places the letters a to d take two each and e to p one each, so
    // `same-p15` is the last one kept.
    std::vector<std::string> all;
    for (int index = 0; index < 30; ++index) {
        all.push_back("Downloads/same-" + std::string(1, static_cast<char>('a' + index % 26)) + std::to_string(index) +
                      ".pdf");
    }
    std::sort(all.begin(), all.end());
    all.resize(FoundPDFs::limit);
    EXPECT_EQ(paths, all);
}

TEST_F(FindPDFs, AFileReachedThroughTwoFoldersIsListedOnce) {
    // Downloads lies inside Documents, and Documents is given twice, once with a slash at the end.
    // `one.pdf` can thus be reached through all three entries and `two.pdf` through two, yet each
    // may appear once.
    folders.folders = {{"Downloads", home() / "Documents/Downloads"},
                       {"Desktop", home() / "Documents"},
                       {"Documents", home() / "Documents/"}};
    file("Documents/Downloads/one.pdf");
    file("Documents/two.pdf", baseTime + 1);
    EXPECT_EQ(found("pdf"), (std::vector<std::string>{"Documents/two.pdf", "Documents/Downloads/one.pdf"}));
}

TEST_F(FindPDFs, WritesPathsWithoutADoubleSlashWhenTheFolderEndsInOne) {
    // Built as a string so that both slashes at the end reach the search as they are.
    folders.folders = {{"Downloads", home().string() + "/Downloads//"}};
    const fs::path pdf = file("Downloads/sub/a.pdf");
    const FoundPDFs result = folders.findPDFs("a");
    ASSERT_EQ(result.pdfs.size(), 1u);
    EXPECT_EQ(result.pdfs[0].path, pdf.string());
}

// --- Folders that are not searched ----------------------------------------

TEST_F(FindPDFs, ALinkedDesktopIsReportedAndAMissingDocumentsIsNot) {
    // `fs::remove` takes away only an empty folder, so this has to happen before anything is put
    // in it, and the name must be free before the link can be made.
    fs::remove(home() / "Desktop");
    fs::create_directories(home() / "Elsewhere");
    file("Elsewhere/behind-link.pdf");
    fs::create_symlink(home() / "Elsewhere", home() / "Desktop");
    fs::remove(home() / "Documents");
    file("Downloads/seen.pdf");

    const FoundPDFs result = folders.findPDFs("pdf");
    // A link is worth telling the user about, since files may lie behind it. A folder that does
    // not exist has nothing to search and goes unmentioned.
    EXPECT_EQ(result.foldersNotSearched, (std::vector<UnsearchedFolder>{{"Desktop", linkSentence("Desktop")}}));
    ASSERT_EQ(result.pdfs.size(), 1u);
    EXPECT_EQ(result.pdfs[0].path, (home() / "Downloads/seen.pdf").string());
}

TEST_F(FindPDFs, ADanglingLinkInPlaceOfAFolderIsStillALink) {
    fs::remove(home() / "Documents");
    // The link itself must be looked at, not its target. A check that followed it would find
    // nothing there and take Documents for a missing folder, which is passed over in silence.
    fs::create_symlink(home() / "nowhere", home() / "Documents");
    EXPECT_EQ(folders.findPDFs("pdf").foldersNotSearched,
              (std::vector<UnsearchedFolder>{{"Documents", linkSentence("Documents")}}));
}

struct OpenErrorCase {
    int code;
    std::optional<std::string> problem;  // nothing: not mentioned at all
};

void PrintTo(const OpenErrorCase& errorCase, std::ostream* out) { *out << "error " << errorCase.code; }

class FindPDFsOpenError : public FindPDFs, public testing::WithParamInterface<OpenErrorCase> {};

TEST_P(FindPDFsOpenError, IsReportedWithTheReasonOrSkippedWhenTheFolderIsMissing) {
    // Would be found if Downloads were searched in spite of the error, so its absence shows that
    // the folder was really left out.
    file("Downloads/kept-out.pdf");
    file("Documents/seen.pdf");
    const int code = GetParam().code;
    const fs::path downloads = home() / "Downloads";
    // The hook answers with an errno value for a folder that cannot be opened, or with nothing.
    // Only Downloads gets the made-up error; the others go through `opendirError`, the real check,
    // so the search must still reach Documents.
    folders.openError = [downloads, code](const fs::path& folder) -> std::optional<int> {
        if (folder == downloads) return code;
        return PDFFolders::opendirError(folder);
    };
    const FoundPDFs result = folders.findPDFs("pdf");

    std::vector<UnsearchedFolder> expected;
    if (GetParam().problem) expected.push_back({"Downloads", *GetParam().problem});
    EXPECT_EQ(result.foldersNotSearched, expected);
    ASSERT_EQ(result.pdfs.size(), 1u);
    EXPECT_EQ(result.pdfs[0].path, (home() / "Documents/seen.pdf").string());
}

// EPERM and EACCES are kept apart on purpose: the first leads to advice about security settings,
// the second to the plain error text. ENOENT counts as a missing folder and yields no entry.
INSTANTIATE_TEST_SUITE_P(
    Codes, FindPDFsOpenError,
    testing::Values(OpenErrorCase{EPERM, privacySentence("Downloads")}, OpenErrorCase{ENOENT, std::nullopt},
                    OpenErrorCase{EACCES, "The system could not read the Downloads folder: Permission denied."},
                    OpenErrorCase{EIO, "The system could not read the Downloads folder: Input/output error."}));

TEST_F(FindPDFs, ReportsUnsearchedFoldersInFolderOrder) {
    fs::remove(home() / "Desktop");
    fs::create_symlink(home() / "Documents", home() / "Desktop");
    const fs::path documents = home() / "Documents";
    const fs::path downloads = home() / "Downloads";
    // The three folders fail for three different reasons, and the reports must follow the order of
    // `folders.folders`, not be grouped by kind. Desktop gets no error from the hook and is
    // reported because it is a link. The captured paths are locals that outlive the call below.
    folders.openError = [&](const fs::path& folder) -> std::optional<int> {
        if (folder == documents) return EPERM;
        if (folder == downloads) return ENOTDIR;
        return std::nullopt;
    };
    EXPECT_EQ(folders.findPDFs("x").foldersNotSearched,
              (std::vector<UnsearchedFolder>{
                  {"Downloads", "The system could not read the Downloads folder: Not a directory."},
                  {"Desktop", linkSentence("Desktop")},
                  {"Documents", privacySentence("Documents")}}));
}

namespace {

// Lowers this process's limit of open files so that only `free` more
// descriptors can be opened, and restores it when it goes.
class FewFreeDescriptors {
public:
    // The limit bounds descriptor numbers, not how many are open, and a new descriptor gets the
    // lowest free number. Opening `free` of them for a moment therefore shows how high the numbers
    // must go, gaps included. With 0 to 4 in use and `free` 10, the probes get 5 to 14 and the
    // limit becomes 15. `free` must be at least 1, as the highest of an empty list cannot be read.
    explicit FewFreeDescriptors(int free) {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit");
        std::vector<int> held;
        for (int index = 0; index < free; ++index) held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        const int highest = *std::max_element(held.begin(), held.end());
        // The probes have to be closed again before the limit is of use, since their numbers are
        // the ones left free for the test.
        for (const int descriptor : held) ::close(descriptor);
        if (highest < 0) throw std::runtime_error("open /dev/null");
        rlimit lowered = saved_;
        // The limit is one more than the highest number allowed. Only the soft limit changes; the
        // hard limit stays, so an ordinary user may raise the soft one again afterwards.
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit");
    }
    ~FewFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    // A copy would restore the limit a second time, perhaps while another object still needs it
    // lowered.
    FewFreeDescriptors(const FewFreeDescriptors&) = delete;
    FewFreeDescriptors& operator=(const FewFreeDescriptors&) = delete;

private:
    rlimit saved_{};
};

}  // namespace

// Permissions do not stop root, so a folder is made unreadable by leaving
// the walk no descriptor to open it with: two chains of nested folders each
// run out of descriptors part of the way down, and whichever is walked
// second is walked after the first failed.
TEST_F(FindPDFs, CarriesOnAfterAFolderItCannotOpen) {
    // Deeper than the ten descriptors allowed below, so a walk that holds one open for each level
    // cannot reach the bottom.
    constexpr int depth = 30;
    for (const char* chain : {"a", "b"}) {
        std::string folder = std::string("Downloads/") + chain;
        for (int level = 0; level < depth; ++level) {
            // Two digits and the dot in the queries make each query fit one file per chain:
            // "level01." finds `a-level01.pdf` and `b-level01.pdf` and nothing else.
            const std::string number = (level < 10 ? "0" : "") + std::to_string(level);
            file(folder + "/" + chain + "-level" + number + ".pdf");
            folder += "/n";
        }
    }

    // Declared outside the block so that the results can be checked after the normal limit is
    // back.
    FoundPDFs shallow;
    FoundPDFs deep;
    {
        const FewFreeDescriptors limit(10);
        shallow = folders.findPDFs("level01.");
        deep = folders.findPDFs("level29.");
    }
    std::set<std::string> names;
    for (const FoundPDF& pdf : shallow.pdfs) names.insert(fs::path(pdf.path).filename().string());
    // Both chains must give their upper file. If the descriptors of the chain that failed first
    // were not released, the second could not be walked even this far.
    EXPECT_EQ(names, (std::set<std::string>{"a-level01.pdf", "b-level01.pdf"}));
    EXPECT_TRUE(deep.pdfs.empty());
    // Only the search folders themselves are reported; a subfolder that cannot be opened further
    // down is passed over in silence.
    EXPECT_TRUE(shallow.foldersNotSearched.empty());

    // With descriptors enough, the deepest level is found too.
    EXPECT_EQ(folders.findPDFs("level29.").pdfs.size(), 2u);
}

// --- Unicode ---------------------------------------------------------------

struct UnicodeCase {
    std::string query;
    std::set<std::string> expected;
};

void PrintTo(const UnicodeCase& unicodeCase, std::ostream* out) { *out << '"' << unicodeCase.query << '"'; }

class FindPDFsUnicode : public FindPDFs, public testing::WithParamInterface<UnicodeCase> {};

TEST_P(FindPDFsUnicode, MatchesByFullCaseFoldingOfEitherNormalForm) {
    // The same word is stored in both normal forms, which look alike but differ in bytes, so a
    // comparison of raw bytes would find only one of them.
    file("Downloads/\u00e9t\u00e9.pdf");                // été, composed
    file("Documents/e\u0301te\u0301 decomposed.pdf");  // été, decomposed
    file("Desktop/Stra\u00dfe.pdf");                    // Straße
    file("Desktop/\u03bf\u03b4\u03bf\u03c2.pdf");       // οδος with a final sigma
    file("Desktop/kilo.pdf");
    // Shows that accents count: "ete" finds this file and neither of the accented ones.
    file("Desktop/ete.pdf");
    std::set<std::string> expected;
    for (const std::string& name : GetParam().expected) expected.insert(name);
    EXPECT_EQ(foundSet(GetParam().query), expected) << GetParam().query;
}

// Several cases need full folding and not mere lower case: ß becomes "ss", so "STRASSE" finds it,
// the final sigma becomes the ordinary one, and the Kelvin sign becomes "k".
INSTANTIATE_TEST_SUITE_P(
    Queries, FindPDFsUnicode,
    testing::Values(
        UnicodeCase{"\u00c9T\u00c9", {"Downloads/\u00e9t\u00e9.pdf", "Documents/e\u0301te\u0301 decomposed.pdf"}},
        UnicodeCase{"E\u0301TE\u0301", {"Downloads/\u00e9t\u00e9.pdf", "Documents/e\u0301te\u0301 decomposed.pdf"}},
        UnicodeCase{"\u00e9t\u00e9 DECOMPOSED", {"Documents/e\u0301te\u0301 decomposed.pdf"}},
        UnicodeCase{"ete", {"Desktop/ete.pdf"}},
        UnicodeCase{"STRASSE", {"Desktop/Stra\u00dfe.pdf"}},
        UnicodeCase{"stra\u1e9e", {"Desktop/Stra\u00dfe.pdf"}},  // capital sharp s
        UnicodeCase{"\u039f\u0394\u039f\u03a3", {"Desktop/\u03bf\u03b4\u03bf\u03c2.pdf"}},
        UnicodeCase{"\u212aILO", {"Desktop/kilo.pdf"}}));  // Kelvin sign

TEST(FindPDFsCaseFolding, GivesOneFormForEveryCaseAndNormalForm) {
    // The second text of each pair is in composed form, whichever form the first had. U+0149 takes
    // two bytes and folds to three, so ten of them grow from 20 bytes to 30 and a buffer sized by
    // the input would be too small. A byte that is not UTF-8 becomes U+FFFD and the rest is still
    // folded; that literal is split because "A" would otherwise be read as part of the hex escape.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""},
        {"Invoice-2024.PDF", "invoice-2024.pdf"},
        {"\u00c9T\u00c9", "\u00e9t\u00e9"},
        {"E\u0301TE\u0301", "\u00e9t\u00e9"},
        {"Stra\u00dfe", "strasse"},
        {"\u03a3\u03c2\u03c3", "\u03c3\u03c3\u03c3"},
        {"\u212a", "k"},
        // Longer once folded than the text was.
        {"\u0149\u0149\u0149\u0149\u0149\u0149\u0149\u0149\u0149\u0149",
         "\u02bcn\u02bcn\u02bcn\u02bcn\u02bcn\u02bcn\u02bcn\u02bcn\u02bcn\u02bcn"},
        {"\xff" "A", "\ufffd" "a"},
    };
    for (const auto& [text, folded] : cases) EXPECT_EQ(platform::caseFolded(text), folded) << text;

    // The buffer is reused, whatever it held before.
    std::string reused = "a much longer text than any of the results below";
    // The result is shorter than the old contents, so nothing of them may remain at the end.
    platform::caseFolded("\u00c9", reused);
    EXPECT_EQ(reused, "\u00e9");
    platform::caseFolded("AB", reused);
    EXPECT_EQ(reused, "ab");
}

TEST_F(FindPDFs, LeavesOutNamesThatAreNotUTF8) {
    file("Downloads/bad-\xff.pdf");
    // The file's own name is valid, but its whole path would contain the bad byte, and the path is
    // what gets answered. The folder is therefore left out with all its contents.
    file("Downloads/folder-\xfe/good-inside.pdf");
    file("Downloads/good.pdf");
    EXPECT_EQ(found("pdf"), std::vector<std::string>{"Downloads/good.pdf"});

    const auto reply = plumeo::Tool::findPDFs(folders).call(JSONValue::object({{"query", "bad"}}), {});
    EXPECT_EQ(reply, (plumeo::ToolReply{R"({"foldersNotSearched":[],"pdfs":[]})", false}));
    // The letter "d" occurs in the bad names as well as in `good.pdf`, so a bad name that slipped
    // through would spoil the text of this reply.
    EXPECT_TRUE(platform::isValidUTF8(plumeo::Tool::findPDFs(folders).call(JSONValue::object({{"query", "d"}}), {}).text));
}

// --- JSON and the tool -------------------------------------------------------

TEST(FindPDFsJSON, WritesWholeSecondsInUTCAndTheSizeAsAnInteger) {
    // The fraction is cut off, not rounded: 30.75 seconds are written as 30. The size does not fit
    // in 32 bits, and the quotes in the path must come out escaped.
    const FoundPDFs found{{{"/home/x/Downloads/a \"b\".pdf", dateAt(baseTime, 750'000'000), 123'456'789'012}},
                          {{"Desktop", "The reason."}}};
    EXPECT_EQ(plumeo::JSONEncoder::wire().encode(found.json()),
              R"({"foldersNotSearched":[{"folder":"Desktop","problem":"The reason."}],)"
              R"("pdfs":[{"modified":"2024-03-05T10:20:30Z","path":"/home/x/Downloads/a \"b\".pdf",)"
              R"("sizeBytes":123456789012}]})");
    // Empty lists are still written, so a reader can count on both keys.
    EXPECT_EQ(plumeo::JSONEncoder::wire().encode(FoundPDFs{}.json()), R"({"foldersNotSearched":[],"pdfs":[]})");
}

TEST_F(FindPDFs, TheToolAnswersWithTheJSONOfTheMatches) {
    const fs::path pdf = file("Downloads/Invoice 7.pdf", baseTime, "%PDF-1.7 twelve");
    setModified(pdf, baseTime, 999'999'999);
    const auto reply =
        plumeo::Tool::findPDFs(folders).call(JSONValue::object({{"query", " \t invoice\u3000\n\u2028"}}), {});
    EXPECT_EQ(reply, (plumeo::ToolReply{R"({"foldersNotSearched":[],"pdfs":[{"modified":"2024-03-05T10:20:30Z",)"
                                        R"("path":")" + pdf.string() + R"(","sizeBytes":15}]})",
                                        false}));
}

TEST_F(FindPDFs, TheToolRefusesAQueryOfWhiteSpaceOnly) {
    // This name contains a space, so a query of one space would find it if it were searched for.
    // The refusal thus cannot be mistaken for an empty answer.
    file("Downloads/ .pdf");
    const auto tool = plumeo::Tool::findPDFs(folders);
    for (const char* query : {"", " ", "   ", "\t\n\r", "\u00a0\u3000", "\u2028 \u2029", "\u0085"}) {
        EXPECT_EQ(tool.call(JSONValue::object({{"query", query}}), {}),
                  (plumeo::ToolReply{"Give part of the file name in query.", true}))
            << query;
    }
}

TEST_F(FindPDFs, TheToolRefusesArgumentsThatDoNotFit) {
    const auto tool = plumeo::Tool::findPDFs(folders);
    // Covers a missing key, a null, wrong types and arguments that are not an object. Each is
    // valid JSON, which the dereference of the decoded value relies on.
    for (const char* arguments : {R"({})", R"({"query":null})", R"({"query":5})", R"({"query":["a"]})",
                                  R"({"name":"a"})", R"("a")", R"(null)", R"([])"}) {
        EXPECT_EQ(tool.call(*JSONValue::decode(arguments), {}), plumeo::Tool::argumentsDoNotFit(plumeo::ToolName::findPDFs))
            << arguments;
    }
    // An unknown key beside a proper query is ignored, not refused.
    EXPECT_FALSE(tool.call(*JSONValue::decode(R"({"query":"a","other":1})"), {}).isError);
}

TEST(FindPDFsTool, IsListedWithItsDescriptionAndSchema) {
    const auto tool = plumeo::Tool::findPDFs(PDFFolders{});
    EXPECT_EQ(tool.name, plumeo::ToolName::findPDFs);
    EXPECT_EQ(tool.effect, plumeo::ToolEffect::readOnly);
    // The text is compared word for word, so a change to the description has to be made here as
    // well. It names the number 20, which must stay in step with `FoundPDFs::limit`.
    EXPECT_EQ(tool.description,
              "Find PDF files on this computer by part of their file name. Looks only in the user's Downloads, Desktop "
              "and Documents folders, subfolders included, and reads file names only, never file contents. Returns "
              "the 20 most recently modified matches, each with its path, modification time and size in bytes. A "
              "folder it could not search is listed in foldersNotSearched with the reason.");
    EXPECT_EQ(plumeo::JSONEncoder::wire().encode(tool.inputSchema),
              R"({"properties":{"query":{"description":"Part of the file name. Upper and lower case are the same.",)"
              R"("type":"string"}},"required":["query"],"type":"object"})");
}
