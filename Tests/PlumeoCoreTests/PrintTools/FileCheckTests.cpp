/*
 * Tests which paths may be printed, how refusals are worded and where the user's folders are. A
 * path is first matched as text against the allowed folders, then resolved to its real path, which
 * must lie in one of them too, and only then are the file's type and first bytes looked at. Tests
 * on real files cover links, letter case and odd names in a temporary home. A recording fake
 * covers the order of the calls and error codes that are hard to provoke. The last tests set HOME
 * and XDG_CONFIG_HOME and read user-dirs.dirs, which decides where the folders lie.
 */
#include "PlumeoCore/PrintTools/FileCheck.hpp"

#include "Platform/UserFolders.hpp"
#include "PlumeoCore/PrintTools/PrivacyRefusal.hpp"
#include "Support/TestSupport.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <map>
#include <ostream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

using plumeo::FileAccess;
using plumeo::FileCheck;
using plumeo::FileRefusal;
using plumeo::PDFFolders;
using plumeo::POSIXError;
using plumeo::PrintableFile;
using plumeo::PrivacyRefusal;
using testing_support::ScopedEnvironment;
using testing_support::TemporaryFolder;
using testing_support::writeFile;
using Kind = FileRefusal::Kind;

namespace plumeo {

// Names a kind in failure messages only. The switch has no default, so a compiler can warn when a
// new kind is missing here.
static const char* kindName(FileRefusal::Kind kind) {
    switch (kind) {
        case Kind::outsideTheFolders: return "outsideTheFolders";
        case Kind::linkToOutsideTheFolders: return "linkToOutsideTheFolders";
        case Kind::folderIsALink: return "folderIsALink";
        case Kind::privacy: return "privacy";
        case Kind::unreadable: return "unreadable";
        case Kind::url: return "url";
        case Kind::notAFullPath: return "notAFullPath";
        case Kind::notFound: return "notFound";
        case Kind::notAFile: return "notAFile";
        case Kind::notDownloaded: return "notDownloaded";
        case Kind::notAPDF: return "notAPDF";
    }
    return "?";
}

// GoogleTest finds PrintTo by the argument's namespace, so it has to be in plumeo. A refusal then
// prints as folderIsALink("Desktop") instead of raw bytes.
static void PrintTo(const FileRefusal& refusal, std::ostream* out) {
    *out << kindName(refusal.kind) << "(\"" << refusal.detail << "\")";
}

static void PrintTo(const PrintableFile& file, std::ostream* out) { *out << "PrintableFile(" << file.path << ")"; }

}  // namespace plumeo

namespace {

// The names in the order in which folders() lists them, joined as names() does it. Changing the
// order there changes this text.
constexpr const char* standardNames = "Downloads, Desktop or Documents";
// The smallest content that passes: the check reads five bytes, %PDF-, and does not parse the
// rest.
const std::string aPDF = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";

// The detail is part of the comparison. It holds folder names or the system's error text, and
// stays empty for kinds that have nothing to add.
FileCheck refused(Kind kind, std::string detail = {}) { return FileRefusal{kind, std::move(detail)}; }

// The expected path is the real one, with links and dots resolved, and not the path that was asked
// for.
FileCheck printable(const fs::path& path) { return PrintableFile{path.string()}; }

// The target comes first, as in symlink. A relative target is resolved from the folder that holds
// the link, not from the working directory.
void makeLink(const fs::path& target, const fs::path& link) { fs::create_symlink(target, link); }

// A home folder with Downloads, Desktop and Documents in a temporary folder
// (its real path, so that real paths can be compared).
class FileCheckTest : public ::testing::Test {
protected:
    // Each path is built from the one before it, so the members must stay declared in this order.
    // The real path is taken because a temporary folder may itself lie behind a link.
    FileCheckTest()
        : root(fs::canonical(temporary.path())), home(root / "home"),
          downloads(home / "Downloads"), desktop(home / "Desktop"), documents(home / "Documents") {
        for (const auto& folder : {downloads, desktop, documents}) fs::create_directories(folder);
    }

    // The order matters twice: messages list the names in it, and the first folder that matches a
    // path names the refusal.
    PDFFolders folders() const {
        return PDFFolders{.folders = {{"Downloads", downloads}, {"Desktop", desktop}, {"Documents", documents}},
                          .home = home};
    }

    FileCheck check(const std::string& path) const { return folders().checkFile(path); }

    // Declared before the paths, which are computed from it during construction.
    TemporaryFolder temporary;
    fs::path root;
    fs::path home;
    fs::path downloads;
    fs::path desktop;
    fs::path documents;
};

TEST_F(FileCheckTest, RefusesWhatIsNotAFullPath) {
    const std::vector<std::pair<std::string, Kind>> cases = {
        {"file:///a.pdf", Kind::url},
        {"FILE:///a.pdf", Kind::url},
        {"https://example.com/a.pdf", Kind::url},
        {"x-my.app+1://open/a.pdf", Kind::url},
        {"data:application/pdf;base64,JVBERi0xLjcK", Kind::url},
        {"DATA:application/pdf;base64,JVBERi0xLjcK", Kind::url},
        {"a.pdf", Kind::notAFullPath},
        {"Downloads/a.pdf", Kind::notAFullPath},
        {"~user/a.pdf", Kind::notAFullPath},
        {"~Downloads/a.pdf", Kind::notAFullPath},
        {"", Kind::notAFullPath},
        {" /a.pdf", Kind::notAFullPath},
        {"JVBERi0xLjcKJeLjz9MK", Kind::notAFullPath},
        {"1http://example.com/a.pdf", Kind::notAFullPath},
        {"file:/a.pdf", Kind::notAFullPath},
        {"mailto:someone@example.com", Kind::notAFullPath},
        {"://a.pdf", Kind::notAFullPath},
    };
    // The kind is compared together with its empty detail, so these refusals must not carry any
    // text.
    for (const auto& [path, kind] : cases) EXPECT_EQ(check(path), refused(kind)) << path;
}

TEST_F(FileCheckTest, AcceptsAPDFInsideTheFoldersByItsRealPath) {
    writeFile(downloads / "a.pdf", aPDF);
    writeFile(documents / "b.pdf", aPDF);
    fs::create_directories(desktop / "sub" / "deeper");
    writeFile(desktop / "sub" / "deeper" / "c.pdf", aPDF);
    writeFile(downloads / "report.txt", aPDF);  // the header counts, not the name
    // The literal is split because a hex escape takes in all hex digits that follow: without the
    // break, the e would become part of \x9F.
    writeFile(downloads / "Stra\xC3\x9F" "e.pdf", aPDF);

    const std::string h = home.string();
    // Folder x does not exist, yet x/../a.pdf is accepted, because dots are removed from the text
    // before the file system is asked. Repeated slashes count as one.
    const std::vector<std::pair<std::string, fs::path>> cases = {
        {"~/Downloads/a.pdf", downloads / "a.pdf"},
        {h + "/Downloads/a.pdf", downloads / "a.pdf"},
        {h + "//Downloads///a.pdf", downloads / "a.pdf"},
        {h + "/Downloads/./a.pdf", downloads / "a.pdf"},
        {h + "/Downloads/../Documents/./b.pdf", documents / "b.pdf"},
        {h + "/Desktop/../Downloads/x/../a.pdf", downloads / "a.pdf"},
        {"~/Desktop/sub/deeper/c.pdf", desktop / "sub" / "deeper" / "c.pdf"},
        {"~/Downloads/report.txt", downloads / "report.txt"},
        {"~/Downloads/Stra\xC3\x9F" "e.pdf", downloads / "Stra\xC3\x9F" "e.pdf"},
    };
    // Every spelling of a path must give the same real path, since that is what the result carries
    // on.
    for (const auto& [path, real] : cases) EXPECT_EQ(check(path), printable(real)) << path;
}

TEST_F(FileCheckTest, RefusesPathsOutsideTheFolders) {
    fs::create_directories(home / "Elsewhere");
    // The files outside exist and are proper PDFs, so only their place can be the reason for the
    // refusal.
    writeFile(home / "Elsewhere" / "a.pdf", aPDF);
    writeFile(home / "a.pdf", aPDF);
    // Begins with the name of an allowed folder but is another one. A plain comparison of prefixes
    // would let it through.
    fs::create_directories(home / "Downloadsx");
    writeFile(home / "Downloadsx" / "a.pdf", aPDF);

    const std::string h = home.string();
    // What remains after the dots are removed decides: sub/.. leaves the folder itself, which is
    // no file in it, and .. at the root stays at the root. Several of these paths name nothing
    // that exists, and they are still refused for their place.
    for (const std::string& path : {
             std::string("~"),
             std::string("~/"),
             std::string("~/a.pdf"),
             std::string("/"),
             std::string("/etc/passwd"),
             h,
             h + "/Downloads",  // the folder itself, without a file
             h + "/Downloads/",
             h + "/Downloads/.",
             h + "/Downloads/sub/..",
             h + "/Downloadsx/a.pdf",
             h + "/Elsewhere/a.pdf",
             h + "/Downloads/../Elsewhere/a.pdf",
             h + "/Downloads/../../../../../../etc/passwd",
             "/../../" + h + "/Elsewhere/a.pdf",
         }) {
        EXPECT_EQ(check(path), refused(Kind::outsideTheFolders, standardNames)) << path;
    }
}

TEST_F(FileCheckTest, DotsAreRemovedBeforeAnyLinkIsFollowed) {
    // Followed by the system, up/../a.pdf would be the folder above the
    // link's target; read as text it is Downloads/a.pdf.
    fs::create_directories(root / "outside" / "inner");
    // A decoy: the system would find this file at up/../a.pdf, because it follows up to
    // outside/inner and goes one folder up from there.
    writeFile(root / "outside" / "a.pdf", aPDF);
    makeLink(root / "outside" / "inner", downloads / "up");
    // Nothing is at Downloads/a.pdf yet, so notFound shows that the decoy was not reached.
    EXPECT_EQ(check((downloads / "up/../a.pdf").string()), refused(Kind::notFound));
    writeFile(downloads / "a.pdf", aPDF);
    // Now the path read as text exists, and the link on the way has no effect.
    EXPECT_EQ(check((downloads / "up/../a.pdf").string()), printable(downloads / "a.pdf"));
}

TEST_F(FileCheckTest, FolderNamesMatchWhateverTheirLetterCase) {
    // The lexical match ignores case; where the file really is does not.
    const std::string h = home.string();
    // notFound instead of outsideTheFolders shows that the name passed the lexical match and that
    // the search went on to the file system.
    EXPECT_EQ(check(h + "/DOWNLOADS/a.pdf"), refused(Kind::notFound));
    EXPECT_EQ(check(h + "/downloads/a.pdf"), refused(Kind::notFound));
    // A second folder beside Downloads, which needs a file system that tells letter cases apart,
    // as is usual on Linux.
    fs::create_directories(home / "DOWNLOADS");
    writeFile(home / "DOWNLOADS" / "a.pdf", aPDF);
    // The text matches Downloads, but the real path is in DOWNLOADS, another folder. The kind is
    // the one for links although no link is involved, because it stands for any real path outside.
    EXPECT_EQ(check(h + "/DOWNLOADS/a.pdf"), refused(Kind::linkToOutsideTheFolders, standardNames));
    // Without a file name the path is the folder itself, also when only the letter case differs.
    EXPECT_EQ(check(h + "/DOWNLOADS"), refused(Kind::outsideTheFolders, standardNames));
}

// Full case folding can change the length of a text: ß becomes ss, so Straße, STRASSE and strasse
// are equal. Both forms of the small sigma fold to the same letter. Lower-casing byte by byte
// would miss these.
TEST_F(FileCheckTest, LetterCaseIsFoldedTheUnicodeWay) {
    const fs::path street = home / "Stra\xC3\x9F" "e";  // Straße
    const fs::path greek = home / "\xCE\xA3\xCE\x95\xCE\xA3";  // ΣΕΣ
    // Neither folder is created. A match therefore ends in notFound and a mismatch in
    // outsideTheFolders, which is how the cases below tell them apart.
    PDFFolders folders{.folders = {{"Street", street}, {"Greek", greek}}, .home = home};
    const std::vector<std::pair<std::string, FileCheck>> cases = {
        // Both match lexically; nothing is there.
        {home.string() + "/STRASSE/a.pdf", refused(Kind::notFound)},
        {home.string() + "/strasse/a.pdf", refused(Kind::notFound)},
        {home.string() + "/\xCF\x83\xCE\xB5\xCF\x82/a.pdf", refused(Kind::notFound)},  // σες
        {home.string() + "/STRAS/a.pdf", refused(Kind::outsideTheFolders, "Street or Greek")},
        {home.string() + "/STRASSEN/a.pdf", refused(Kind::outsideTheFolders, "Street or Greek")},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(folders.checkFile(path), expected) << path;
}

TEST_F(FileCheckTest, FollowsLinksToWhereTheFileReallyIs) {
    fs::create_directories(home / "Elsewhere");
    writeFile(documents / "real.pdf", aPDF);
    writeFile(home / "Elsewhere" / "outside.pdf", aPDF);
    makeLink(documents / "real.pdf", downloads / "toDocuments.pdf");
    // Resolved from Downloads, where the link is, so it leads to the sibling folder Documents.
    makeLink("../Documents/real.pdf", downloads / "relative.pdf");
    makeLink(home / "Elsewhere" / "outside.pdf", downloads / "toOutside.pdf");
    makeLink(home / "Elsewhere", downloads / "elsewhere");
    makeLink(documents, downloads / "docs");
    makeLink("/etc/passwd", downloads / "passwd.pdf");
    // The missing target would be outside the folders, but without a file there is no real path to
    // judge, so the answer is notFound.
    makeLink(home / "missing.pdf", downloads / "dangling.pdf");
    // A link to itself. Resolving it fails with ELOOP, and the system's text for that error
    // becomes the detail.
    makeLink("loop.pdf", downloads / "loop.pdf");

    // A link from one allowed folder into another is fine, whether the link is the file or a
    // folder on the way. What counts is where the real path ends.
    const std::vector<std::pair<std::string, FileCheck>> cases = {
        {"~/Downloads/toDocuments.pdf", printable(documents / "real.pdf")},
        {"~/Downloads/relative.pdf", printable(documents / "real.pdf")},
        {"~/Downloads/docs/real.pdf", printable(documents / "real.pdf")},
        {"~/Downloads/toOutside.pdf", refused(Kind::linkToOutsideTheFolders, standardNames)},
        {"~/Downloads/elsewhere/outside.pdf", refused(Kind::linkToOutsideTheFolders, standardNames)},
        {"~/Downloads/passwd.pdf", refused(Kind::linkToOutsideTheFolders, standardNames)},
        {"~/Downloads/dangling.pdf", refused(Kind::notFound)},
        {"~/Downloads/loop.pdf", refused(Kind::unreadable, "Too many levels of symbolic links")},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(check(path), expected) << path;
}

TEST_F(FileCheckTest, RefusesEverythingUnderAFolderThatIsALink) {
    // The fixture made Desktop as an empty folder, which has to go before a link can take its
    // name.
    fs::remove(desktop);
    fs::create_directories(root / "realDesktop");
    writeFile(root / "realDesktop" / "a.pdf", aPDF);
    makeLink(root / "realDesktop", desktop);

    EXPECT_EQ(check("~/Desktop/a.pdf"), refused(Kind::folderIsALink, "Desktop"));
    // The same refusal for a missing file shows that the folder is judged before the file is
    // looked up, so the answer does not tell whether the file exists.
    EXPECT_EQ(check("~/Desktop/missing.pdf"), refused(Kind::folderIsALink, "Desktop"));
    // Matches without regard to letter case, and the refusal uses the folder's configured name,
    // not the spelling that was asked for.
    EXPECT_EQ(check("~/DESKTOP/a.pdf"), refused(Kind::folderIsALink, "Desktop"));
    // Reached by its real path, the target is no allowed folder either.
    EXPECT_EQ(check((root / "realDesktop" / "a.pdf").string()),
              refused(Kind::outsideTheFolders, standardNames));
    // A link inside another folder to it leads outside.
    makeLink(root / "realDesktop" / "a.pdf", downloads / "toDesktop.pdf");
    // Leading outside is the reason here, not folderIsALink, because the path was asked for in
    // Downloads, which is a real folder.
    EXPECT_EQ(check("~/Downloads/toDesktop.pdf"), refused(Kind::linkToOutsideTheFolders, standardNames));
}

TEST_F(FileCheckTest, FoldersReachedThroughALinkedParentMatchByEitherPath) {
    // Only the folder itself may not be a link; a linked home is fine.
    const fs::path linkedHome = root / "linkedHome";
    // Now each file has two full paths, one through linkedHome and one through home.
    makeLink(home, linkedHome);
    writeFile(downloads / "a.pdf", aPDF);
    // Both the folder and the home are given by the linked path, so ~ expands to it as well.
    PDFFolders folders{.folders = {{"Downloads", linkedHome / "Downloads"}}, .home = linkedHome};
    EXPECT_EQ(folders.checkFile("~/Downloads/a.pdf"), printable(downloads / "a.pdf"));
    // The real path does not begin with the configured folder. It matches because a folder is also
    // compared by its own real path.
    EXPECT_EQ(folders.checkFile((downloads / "a.pdf").string()), printable(downloads / "a.pdf"));
    EXPECT_EQ(folders.checkFile((home / "Documents/a.pdf").string()),
              refused(Kind::outsideTheFolders, "Downloads"));
}

TEST_F(FileCheckTest, RefusesWhatIsNotARegularPDF) {
    fs::create_directories(downloads / "folder.pdf");
    // Four bytes, one fewer than the header %PDF- needs.
    writeFile(downloads / "short.pdf", "%PDF");
    writeFile(downloads / "empty.pdf", "");
    writeFile(downloads / "text.pdf", "Hello, this is text.");
    writeFile(downloads / "lower.pdf", "%pdf-1.7\n");
    writeFile(downloads / "space.pdf", " %PDF-1.7\n");
    writeFile(downloads / "a.pdf", aPDF);
    // A pipe with a PDF's name. Opening one for reading would normally block until someone writes
    // to it, so a wrong order of checks could hang the test.
    ASSERT_EQ(::mkfifo((downloads / "pipe.pdf").c_str(), 0600), 0);

    // The header has to be at the very first byte and in capitals, so a leading space or %pdf- is
    // refused. A path below a file fails with ENOTDIR, which counts as not found.
    const std::vector<std::pair<std::string, FileCheck>> cases = {
        {"~/Downloads/missing.pdf", refused(Kind::notFound)},
        {"~/Downloads/nothere/a.pdf", refused(Kind::notFound)},
        {"~/Downloads/a.pdf/inside.pdf", refused(Kind::notFound)},  // ENOTDIR
        {"~/Downloads/folder.pdf", refused(Kind::notAFile)},
        {"~/Downloads/pipe.pdf", refused(Kind::notAFile)},  // and no wait for a writer
        {"~/Downloads/short.pdf", refused(Kind::notAPDF)},
        {"~/Downloads/empty.pdf", refused(Kind::notAPDF)},
        {"~/Downloads/text.pdf", refused(Kind::notAPDF)},
        {"~/Downloads/lower.pdf", refused(Kind::notAPDF)},
        {"~/Downloads/space.pdf", refused(Kind::notAPDF)},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(check(path), expected) << path;
}

TEST_F(FileCheckTest, RefusesPathsNoFileCanHaveAsNotFound) {
    writeFile(downloads / "a.pdf", aPDF);
    // A file whose name is not UTF-8: Linux allows it, but no answer could
    // name it in JSON.
    const std::string badName = "bad\xFF\xFE.pdf";
    // The file exists with a valid header, so it is refused for its name alone.
    writeFile(downloads / badName, aPDF);
    makeLink(downloads / badName, downloads / "toBad.pdf");
    // The length 5 keeps the NUL, at which the constructor without a length would stop. Taken as a
    // C string the path would end at a.pdf, which exists, so a check that missed the NUL would
    // accept it.
    const std::string withNul = (downloads / "a.pdf").string() + std::string("\0.txt", 5);

    // The NUL may be in the middle or at the end, and the invalid bytes in the path as given or
    // only in the real path behind a link.
    for (const std::string& path : {
             withNul,
             std::string("~/Downloads/a.pdf") + '\0',
             (downloads / badName).string(),
             "~/Downloads/" + badName,
             std::string("~/Downloads/toBad.pdf"),  // the real path is the bad one
             std::string("~/Downloads/\xC3.pdf"),
         }) {
        // All get the plain notFound, without a detail that would have to repeat the unprintable
        // name.
        EXPECT_EQ(check(path), refused(Kind::notFound)) << path;
    }
}

TEST_F(FileCheckTest, TheFirstMatchingFolderNamesTheRefusal) {
    // A folder inside another: a file there is in both, and the first in
    // order names the refusal.
    const fs::path nested = downloads / "Nested";
    fs::create_directories(nested);
    // Downloads comes first here. The deeper folder is not preferred for being the closer match.
    PDFFolders folders{.folders = {{"Downloads", downloads}, {"Nested", nested}}, .home = home};
    FileAccess files = FileAccess::system();
    // Only this call is replaced; the others still reach the real file. Failing with EPERM makes
    // the refusal carry a folder name, which shows the folder that was chosen.
    files.status = [](const std::string&) -> plumeo::OrPOSIXError<FileAccess::Status> { return POSIXError{EPERM}; };
    writeFile(nested / "a.pdf", aPDF);
    EXPECT_EQ(folders.checkFile((nested / "a.pdf").string(), files), refused(Kind::privacy, "Downloads"));
}

// A file system that exists only in the test: each path has an answer for
// each call, and every call is written down.
struct FakeFiles {
    // A path that has no entry in one of the three maps gets ENOENT from that call, so a test
    // states only what exists.
    std::map<std::string, plumeo::OrPOSIXError<std::string>> realPaths;
    std::map<std::string, plumeo::OrPOSIXError<FileAccess::Status>> statuses;
    std::map<std::string, plumeo::OrPOSIXError<std::string>> contents;
    // Calls are recorded before they are answered, so failed ones are listed too.
    std::vector<std::string> calls;

    // The functions hold a pointer to this object, so it must outlive the returned FileAccess. A
    // copy needs its own access(), or the calls would be answered from the original.
    FileAccess access() {
        FileAccess access;
        access.realPath = [this](const std::string& path) -> plumeo::OrPOSIXError<std::string> {
            calls.push_back("realPath " + path);
            auto found = realPaths.find(path);
            return found == realPaths.end() ? plumeo::OrPOSIXError<std::string>(POSIXError{ENOENT}) : found->second;
        };
        access.status = [this](const std::string& path) -> plumeo::OrPOSIXError<FileAccess::Status> {
            calls.push_back("status " + path);
            auto found = statuses.find(path);
            return found == statuses.end() ? plumeo::OrPOSIXError<FileAccess::Status>(POSIXError{ENOENT})
                                           : found->second;
        };
        access.firstBytes = [this](const std::string& path, std::size_t count) -> plumeo::OrPOSIXError<std::string> {
            calls.push_back("firstBytes " + path + " " + std::to_string(count));
            auto found = contents.find(path);
            if (found == contents.end()) return POSIXError{ENOENT};
            // Cut to count, because a caller may get fewer bytes than it asked for but not more. A
            // stored error is passed on as it is.
            if (auto* bytes = std::get_if<std::string>(&found->second)) return bytes->substr(0, count);
            return found->second;
        };
        return access;
    }
};

// Folders under a path that does not exist on this machine, so that only
// the fake answers for them.
class FakeFileCheckTest : public ::testing::Test {
protected:
    // Sets up one file that passes every step: the folders and the file are their own real paths.
    // Each test then changes only the answer it is about.
    FakeFileCheckTest() {
        for (const auto* folder : {"/nowhere-plumeo/Downloads", "/nowhere-plumeo/Desktop", "/nowhere-plumeo/Documents"}) {
            files.realPaths[folder] = std::string(folder);
        }
        files.realPaths[file] = file;
        files.statuses[file] = FileAccess::Status{.isRegularFile = true};
        files.contents[file] = std::string("%PDF-1.4\n");
    }

    PDFFolders folders{.folders = {{"Downloads", "/nowhere-plumeo/Downloads"},
                                   {"Desktop", "/nowhere-plumeo/Desktop"},
                                   {"Documents", "/nowhere-plumeo/Documents"}},
                       .home = "/nowhere-plumeo"};
    FakeFiles files;
    const std::string file = "/nowhere-plumeo/Downloads/a.pdf";
};

TEST_F(FakeFileCheckTest, AsksTheFileSystemInOrder) {
    // The ./ is already gone from every recorded call below, so it was removed before the first
    // one.
    EXPECT_EQ(folders.checkFile("~/Downloads/./a.pdf", files.access()), printable(file));
    // All folders are resolved before the file. The type is asked before the content, so that
    // nothing but a regular file is opened. Five bytes are as many as %PDF- has.
    EXPECT_EQ(files.calls, (std::vector<std::string>{
                               "realPath /nowhere-plumeo/Downloads",
                               "realPath /nowhere-plumeo/Desktop",
                               "realPath /nowhere-plumeo/Documents",
                               "realPath /nowhere-plumeo/Downloads/a.pdf",
                               "status /nowhere-plumeo/Downloads/a.pdf",
                               "firstBytes /nowhere-plumeo/Downloads/a.pdf 5",
                           }));
}

TEST_F(FakeFileCheckTest, MapsEachFailureWithTheMatchedFolder) {
    enum class Step { realPath, status, firstBytes };
    // EPERM is the only code taken for a privacy refusal, and it names the folder. A missing file
    // or parent is notFound, and anything else here is unreadable with the system's own text.
    const std::vector<std::pair<int, FileCheck>> codes = {
        {EPERM, refused(Kind::privacy, "Downloads")},
        {ENOENT, refused(Kind::notFound)},
        {ENOTDIR, refused(Kind::notFound)},
        {EACCES, refused(Kind::unreadable, "Permission denied")},
        {EIO, refused(Kind::unreadable, "Input/output error")},
        {ELOOP, refused(Kind::unreadable, "Too many levels of symbolic links")},
        {EINVAL, refused(Kind::unreadable, "Invalid argument")},
    };
    // The same seven codes at each of the three calls: the answer must not depend on which step
    // failed.
    for (const auto step : {Step::realPath, Step::status, Step::firstBytes}) {
        for (const auto& [code, expected] : codes) {
            // A fresh copy for each case, so that one failure does not carry over to the next. The
            // functions are taken from the copy below for the same reason.
            FakeFiles failing = files;
            switch (step) {
                case Step::realPath: failing.realPaths[file] = POSIXError{code}; break;
                case Step::status: failing.statuses[file] = POSIXError{code}; break;
                case Step::firstBytes: failing.contents[file] = POSIXError{code}; break;
            }
            EXPECT_EQ(folders.checkFile(file, failing.access()), expected)
                << "step " << static_cast<int>(step) << ", code " << code;
        }
    }
}

// A real path in Documents is allowed, but the refusal names Downloads, the folder in the path
// that was asked for.
TEST_F(FakeFileCheckTest, NamesTheLexicalFolderEvenWhenTheFileIsInAnother) {
    files.realPaths[file] = std::string("/nowhere-plumeo/Documents/b.pdf");
    // Entered under the real path, because the status is asked for there. The entry for the path
    // as given still says it is a regular file.
    files.statuses["/nowhere-plumeo/Documents/b.pdf"] = POSIXError{EPERM};
    EXPECT_EQ(folders.checkFile(file, files.access()), refused(Kind::privacy, "Downloads"));
}

TEST_F(FakeFileCheckTest, RefusesAFileThatIsOnlyInTheCloud) {
    // The real path and the header bytes are still good, so the refusal comes from this flag
    // alone.
    files.statuses[file] = FileAccess::Status{.isRegularFile = true, .isInCloudOnly = true};
    EXPECT_EQ(folders.checkFile(file, files.access()), refused(Kind::notDownloaded));
}

TEST_F(FakeFileCheckTest, AFolderWithoutARealPathHoldsNothing) {
    // The path still matches as text, since the configured folder name is enough for that. But no
    // folder with a known real path holds the file, so it counts as outside instead of unreadable.
    files.realPaths["/nowhere-plumeo/Downloads"] = POSIXError{EACCES};
    EXPECT_EQ(folders.checkFile(file, files.access()), refused(Kind::linkToOutsideTheFolders, standardNames));
}

TEST_F(FakeFileCheckTest, ComparesWhereTheFileReallyIsExactly) {
    // Unlike the match on the text, the comparison of real paths does not ignore letter case.
    files.realPaths[file] = std::string("/nowhere-plumeo/DOWNLOADS/a.pdf");
    EXPECT_EQ(folders.checkFile(file, files.access()), refused(Kind::linkToOutsideTheFolders, standardNames));
    // Also compared in whole path pieces: Downloadsx is not inside Downloads.
    files.realPaths[file] = std::string("/nowhere-plumeo/Downloadsx/a.pdf");
    EXPECT_EQ(folders.checkFile(file, files.access()), refused(Kind::linkToOutsideTheFolders, standardNames));
}

TEST_F(FakeFileCheckTest, MatchesAFolderByItsRealPath) {
    // The folder's real path differs from the configured one. The request with a small d matches
    // it as text, ignoring case, and the file's real path with a capital D then matches exactly.
    files.realPaths["/nowhere-plumeo/Desktop"] = std::string("/volume/Desk");
    files.realPaths["/volume/desk/b.pdf"] = std::string("/volume/Desk/b.pdf");
    files.statuses["/volume/Desk/b.pdf"] = FileAccess::Status{.isRegularFile = true};
    files.contents["/volume/Desk/b.pdf"] = std::string("%PDF-2.0");
    EXPECT_EQ(folders.checkFile("/volume/desk/b.pdf", files.access()), printable("/volume/Desk/b.pdf"));
    FakeFiles failing = files;
    failing.statuses["/volume/Desk/b.pdf"] = POSIXError{EPERM};
    // Found through the real path /volume/Desk, the folder is still called by its configured name,
    // Desktop.
    EXPECT_EQ(folders.checkFile("/volume/desk/b.pdf", failing.access()), refused(Kind::privacy, "Desktop"));
}

TEST(FileAccess, SystemCallsTellFilesFromTheRest) {
    TemporaryFolder temporary;
    const fs::path root = fs::canonical(temporary.path());
    writeFile(root / "a.pdf", "%PDF-1.7 and more");
    fs::create_directories(root / "folder");
    fs::create_symlink(root / "a.pdf", root / "link.pdf");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    const auto files = FileAccess::system();

    using Status = FileAccess::Status;
    // The first value says whether it is a regular file, the second whether it is only in the
    // cloud.
    EXPECT_EQ(files.status((root / "a.pdf").string()), (plumeo::OrPOSIXError<Status>(Status{true, false})));
    EXPECT_EQ(files.status((root / "folder").string()), (plumeo::OrPOSIXError<Status>(Status{false, false})));
    // The link itself is looked at, not the file behind it. checkFile asks with the real path, so
    // a link found there has no business being one.
    EXPECT_EQ(files.status((root / "link.pdf").string()), (plumeo::OrPOSIXError<Status>(Status{false, false})));
    EXPECT_EQ(files.status((root / "missing").string()), (plumeo::OrPOSIXError<Status>(POSIXError{ENOENT})));

    using Text = plumeo::OrPOSIXError<std::string>;
    // The links are resolved as well as the dots, so the result names a.pdf.
    EXPECT_EQ(files.realPath((root / "folder/../link.pdf").string()), Text((root / "a.pdf").string()));
    EXPECT_EQ(files.realPath((root / "missing").string()), Text(POSIXError{ENOENT}));
    EXPECT_EQ(files.realPath((root / "a.pdf/x").string()), Text(POSIXError{ENOTDIR}));

    EXPECT_EQ(files.firstBytes((root / "a.pdf").string(), 5), Text("%PDF-"));
    // Asking for more than the file holds is no error: 17 bytes come back for 100.
    EXPECT_EQ(files.firstBytes((root / "a.pdf").string(), 100), Text("%PDF-1.7 and more"));
    EXPECT_EQ(files.firstBytes((root / "a.pdf").string(), 0), Text(""));
    // A link as the last piece is not followed. One put in place of the file after its real path
    // was found fails here and does not lead elsewhere.
    EXPECT_EQ(files.firstBytes((root / "link.pdf").string(), 5), Text(POSIXError{ELOOP}));
    EXPECT_EQ(files.firstBytes((root / "missing").string(), 5), Text(POSIXError{ENOENT}));
    // A folder gives EINVAL, the same code as the pipe below, because neither is a regular file.
    EXPECT_EQ(files.firstBytes((root / "folder").string(), 5), Text(POSIXError{EINVAL}));
    // A FIFO put where the file was is neither waited for nor read.
    EXPECT_EQ(files.firstBytes((root / "pipe").string(), 5), Text(POSIXError{EINVAL}));
}

// Tells why a folder cannot be opened, as an errno value, or nullopt when it can. A file in the
// folder's place gives ENOTDIR, and so does a path below that file.
TEST(PDFFolders, OpendirErrorGivesTheErrorOfOpeningTheFolder) {
    TemporaryFolder temporary;
    writeFile(temporary.path() / "file", "");
    EXPECT_EQ(PDFFolders::opendirError(temporary.path()), std::nullopt);
    EXPECT_EQ(PDFFolders::opendirError(temporary.path() / "missing"), ENOENT);
    EXPECT_EQ(PDFFolders::opendirError(temporary.path() / "file"), ENOTDIR);
    EXPECT_EQ(PDFFolders::opendirError(temporary.path() / "file" / "below"), ENOTDIR);
    // A PDFFolders made without arguments already has a working openError; only the list of
    // folders is empty.
    EXPECT_EQ(PDFFolders{}.openError(temporary.path() / "missing"), ENOENT);
}

TEST(PDFFolders, NamesTheFoldersForMessages) {
    // Only the last two names are joined with or, the others with commas. One name stands alone
    // and no names give an empty text.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, ""},
        {{"Downloads"}, "Downloads"},
        {{"Downloads", "Desktop"}, "Downloads or Desktop"},
        {{"Downloads", "Desktop", "Documents"}, "Downloads, Desktop or Documents"},
        {{"A", "B", "C", "D"}, "A, B, C or D"},
    };
    for (const auto& [names, expected] : cases) {
        PDFFolders folders;
        // These folders need not exist, since neither naming them nor the refusal of a path
        // outside them depends on the disk.
        for (const auto& name : names) folders.folders.push_back({name, "/" + name});
        EXPECT_EQ(folders.names(), expected);
        // The same names appear in the refusal of a path outside them.
        EXPECT_EQ(folders.checkFile("/elsewhere-plumeo/a.pdf"), refused(Kind::outsideTheFolders, expected));
    }
}

TEST(PrintableFile, IsNamedByTheLastPieceOfItsPath) {
    // A slash at the end is ignored, so folder/ is named folder. The root has no last piece and
    // keeps its slash, so the name is not empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/x/Downloads/a.pdf", "a.pdf"},
        {"/a.pdf", "a.pdf"},
        {"/home/x/Downloads/R\xC3\xA9sum\xC3\xA9 v2.pdf", "R\xC3\xA9sum\xC3\xA9 v2.pdf"},
        {"/home/x/folder/", "folder"},
        {"/", "/"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(PrintableFile{path}.name(), name) << path;
}

TEST(FileRefusal, RepliesInTheTextsOfTheTools) {
    // The whole texts are compared, so a change of wording in the tools has to be made here too.
    // The detail is set into the sentence, and the full stop after an error text is added by the
    // reply.
    const std::vector<std::pair<FileRefusal, std::string>> cases = {
        {{Kind::outsideTheFolders, standardNames},
         "The file is not in Downloads, Desktop or Documents. Files anywhere else are not printed: save the PDF in "
         "one of these folders (a subfolder is fine), then print it from there."},
        {{Kind::linkToOutsideTheFolders, standardNames},
         "That path leads through a shortcut to a file outside Downloads, Desktop or Documents, and what counts is "
         "where the file really is. Save the PDF itself in one of these folders (a subfolder is fine), then print it "
         "from there."},
        {{Kind::folderIsALink, "Desktop"},
         "The Desktop folder is a link to another place on this computer, and files reached through it are not "
         "printed."},
        {{Kind::privacy, "Documents"},
         "The system did not allow reading the Documents folder. The user can allow it in the security settings "
         "that confine the app that started the print (for example Claude or a terminal)."},
        {{Kind::unreadable, "Input/output error"}, "The system could not read the file: Input/output error."},
        {{Kind::url, ""},
         "That is a link, not a file on this computer. Links are not printed: save the PDF on this computer and "
         "give its full path."},
        {{Kind::notAFullPath, ""},
         "Give the full path of one PDF file on this computer, starting with / or ~/. File contents (such as "
         "base64) are not accepted."},
        {{Kind::notFound, ""}, "There is no file at that path."},
        {{Kind::notAFile, ""}, "That path is not a file."},
        {{Kind::notDownloaded, ""},
         "The file is in online storage and has not been downloaded to this computer. Ask the user to download it "
         "(for example by opening it in the file manager), then print it."},
        {{Kind::notAPDF, ""},
         "The file is not a PDF: it does not begin with the PDF header. Only PDF files are printed, whatever the "
         "file is named."},
    };
    for (const auto& [refusal, text] : cases) EXPECT_EQ(refusal.reply(), text) << plumeo::kindName(refusal.kind);
}

TEST(PrivacyRefusal, IsMadeOnlyForEPERM) {
    EXPECT_EQ(PrivacyRefusal::of(EPERM, "Downloads"), PrivacyRefusal{"Downloads"});
    // EACCES, the ordinary lack of permission, does not count, nor does 0, which means that
    // nothing failed.
    for (const int code : {0, EACCES, ENOENT, EIO, ENOTDIR}) {
        EXPECT_EQ(PrivacyRefusal::of(code, "Downloads"), std::nullopt) << code;
    }
    // Both types must give the same text, so that a folder and a file refused for privacy read
    // alike.
    EXPECT_EQ(PrivacyRefusal{"Desktop"}.reply(), (FileRefusal{Kind::privacy, "Desktop"}.reply()));
}

TEST(PrivacyRefusal, TellsWhyAFolderCouldNotBeRead) {
    // For EPERM the reply explains the security settings. Other codes give a short sentence with
    // the folder's name and the system's error text.
    const std::vector<std::tuple<int, std::string, std::string>> cases = {
        {EPERM, "Downloads",
         "The system did not allow reading the Downloads folder. The user can allow it in the security settings "
         "that confine the app that started the print (for example Claude or a terminal)."},
        {EACCES, "Downloads", "The system could not read the Downloads folder: Permission denied."},
        {ENOENT, "Desktop", "The system could not read the Desktop folder: No such file or directory."},
        {EIO, "Documents", "The system could not read the Documents folder: Input/output error."},
    };
    for (const auto& [code, folder, text] : cases) EXPECT_EQ(PrivacyRefusal::reply(code, folder), text) << code;
}

// A home folder with its own environment: HOME points at it and
// XDG_CONFIG_HOME is unset unless a test sets it.
class UserDirectoryTest : public ::testing::Test {
protected:
    // The home has its real path, so that expected folders can be compared with real paths. Both
    // variables are set before a test body runs; nullopt removes XDG_CONFIG_HOME, so .config
    // applies even if the machine sets another folder.
    UserDirectoryTest()
        : home(fs::canonical(temporary.path()) / "home"), homeVariable("HOME", home.string()),
          configuration("XDG_CONFIG_HOME", std::nullopt) {
        fs::create_directories(home / ".config");
    }

    // Replaces the whole file, so entries of an earlier call do not remain. Without a folder it
    // writes to .config in the home.
    void writeUserDirs(const std::string& contents, const fs::path& folder = {}) {
        writeFile((folder.empty() ? home / ".config" : folder) / "user-dirs.dirs", contents);
    }

    // Download, desktop, documents: the same order as in defaults(), since the two lists are
    // compared item by item.
    std::vector<fs::path> directories() const {
        using platform::UserDirectory;
        return {platform::userDirectory(UserDirectory::download), platform::userDirectory(UserDirectory::desktop),
                platform::userDirectory(UserDirectory::documents)};
    }

    std::vector<fs::path> defaults() const { return {home / "Downloads", home / "Desktop", home / "Documents"}; }

    // Declared before home and the variables, which take their values from it in this order.
    TemporaryFolder temporary;
    fs::path home;
    ScopedEnvironment homeVariable;
    ScopedEnvironment configuration;
};

TEST_F(UserDirectoryTest, WithoutAFileTheFoldersHaveTheirUsualNames) {
    EXPECT_EQ(directories(), defaults());
    // A folder where the file should be cannot be read as one, and it must count as no file, not
    // as an error.
    fs::create_directories(home / ".config" / "user-dirs.dirs");  // not a file
    EXPECT_EQ(directories(), defaults());
}

TEST_F(UserDirectoryTest, ReadsTheEntriesOfTheFile) {
    const std::string h = home.string();
    // A commented entry and an entry for another folder are skipped, and a path may be written in
    // full instead of with $HOME. The c after \xA9 is written as \x63 because as a plain letter it
    // would be taken for another hex digit of that escape.
    writeUserDirs(
        "# This file is written by xdg-user-dirs-update\n"
        "# XDG_DOWNLOAD_DIR=\"$HOME/Commented\"\n"
        "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
        "XDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9\x63hargements\"\n"
        "XDG_TEMPLATES_DIR=\"$HOME/Mod\xC3\xA8les\"\n"
        "XDG_DOCUMENTS_DIR=\"" + h + "/Papers/PDF\"\n");
    EXPECT_EQ(directories(),
              (std::vector<fs::path>{home / "T\xC3\xA9l\xC3\xA9\x63hargements", home / "Bureau", home / "Papers/PDF"}));
}

TEST_F(UserDirectoryTest, ReadsEachFormOfAnEntry) {
    const std::string h = home.string();
    // The last usable entry wins, and a broken one after it does not undo it. The dots are removed
    // before the test for the home folder: $HOME/../home/In leads back inside and is kept, while
    // ../homeX/In is outside. The home itself counts as disabled. The value needs both quotes, and
    // the key has to match exactly, including its letter case.
    const std::vector<std::pair<std::string, fs::path>> cases = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/In\"", home / "In"},
        {"  \tXDG_DOWNLOAD_DIR = \"$HOME/Spaced\"  # note", home / "Spaced"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/./Sub//Deeper/\"", home / "Sub/Deeper"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/x/../Back\"", home / "Back"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"PDFs\\\"\"", home / "My \"PDFs\""},
        {"XDG_DOWNLOAD_DIR=\"$HOME/back\\\\slash\"", home / "back\\slash"},
        {"XDG_DOWNLOAD_DIR=\"" + h + "/Absolute\"", home / "Absolute"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/First\"\nXDG_DOWNLOAD_DIR=\"$HOME/Last\"", home / "Last"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Kept\"\nXDG_DOWNLOAD_DIR=\"Broken\"", home / "Kept"},
        // Disabled, outside the home folder, or not readable: the usual name.
        {"XDG_DOWNLOAD_DIR=\"$HOME\"", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/.\"", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/..\"", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a/../..\"", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/../home/In\"", home / "In"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/../homeX/In\"", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"" + h + "\"", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"" + h + "//\"", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"" + h + "x/In\"", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"/\"", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"/srv/pdfs\"", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"Downloads\"", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOMEX/In\"", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Unclosed", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=$HOME/Unquoted", home / "Downloads"},
        {"XDG_DOWNLOAD_DIRS=\"$HOME/OtherKey\"", home / "Downloads"},
        {"xdg_download_dir=\"$HOME/Lower\"", home / "Downloads"},
        {"", home / "Downloads"},
    };
    // Each case starts from a file that holds only its own entry, so an accepted folder does not
    // leak into the next case.
    for (const auto& [contents, expected] : cases) {
        writeUserDirs(contents + "\n");
        EXPECT_EQ(platform::userDirectory(platform::UserDirectory::download), expected) << contents;
    }
}

TEST_F(UserDirectoryTest, UsesAnAbsoluteConfigurationFolderOnly) {
    writeUserDirs("XDG_DOCUMENTS_DIR=\"$HOME/FromDotConfig\"\n");
    const fs::path elsewhere = fs::canonical(temporary.path()) / "configuration";
    fs::create_directories(elsewhere);
    // The two files name different folders, so the result shows which one was read.
    writeUserDirs("XDG_DOCUMENTS_DIR=\"$HOME/FromXDG\"\n", elsewhere);
    // A relative or empty value is treated as if the variable were not set, and the file in
    // .config is read.
    const std::vector<std::pair<std::string, fs::path>> cases = {
        {elsewhere.string(), home / "FromXDG"},
        {"relative/configuration", home / "FromDotConfig"},
        {"", home / "FromDotConfig"},
    };
    for (const auto& [value, expected] : cases) {
        // Covers the fixture's own setting for one round of the loop only.
        ScopedEnvironment variable("XDG_CONFIG_HOME", value);
        EXPECT_EQ(platform::userDirectory(platform::UserDirectory::documents), expected) << value;
    }
}

TEST_F(UserDirectoryTest, AnUntidyHomeGivesTidyFolders) {
    // Paths are compared piece by piece, so a dot left over from HOME would make the results
    // differ from the expected folders.
    ScopedEnvironment untidy("HOME", home.string() + "/./");
    // The documents entry is the home in its tidy form. It must still be recognised as the home,
    // and so as disabled, although HOME is spelled differently.
    writeUserDirs("XDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOCUMENTS_DIR=\"" + home.string() + "\"\n");
    EXPECT_EQ(directories(), (std::vector<fs::path>{home / "Downloads", home / "Desk", home / "Documents"}));
}

TEST_F(UserDirectoryTest, StandardFoldersAreTheUserDirectories) {
    writeUserDirs("XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\nXDG_DESKTOP_DIR=\"$HOME\"\n");
    const auto folders = PDFFolders::standard();
    // The names are fixed labels and do not follow the folders on disk: Downloads may lie in
    // Incoming. Desktop, set to the home itself, falls back to its usual place.
    EXPECT_EQ(folders.folders, (std::vector<PDFFolders::Folder>{{"Downloads", home / "Incoming"},
                                                                {"Desktop", home / "Desktop"},
                                                                {"Documents", home / "Documents"}}));
    EXPECT_EQ(folders.home, home);
    EXPECT_EQ(folders.names(), standardNames);
    ASSERT_TRUE(folders.openError);
    // Asking for the standard folders does not create them, so Incoming is still missing here.
    EXPECT_EQ(folders.openError(home / "Incoming"), ENOENT);
    EXPECT_EQ(folders.openError(home), std::nullopt);

    fs::create_directories(home / "Incoming");
    writeFile(home / "Incoming" / "a.pdf", aPDF);
    EXPECT_EQ(folders.checkFile("~/Incoming/a.pdf"), printable(home / "Incoming" / "a.pdf"));
    // The label does not make ~/Downloads an allowed folder; only the configured path counts. The
    // refusal still lists the label Downloads.
    EXPECT_EQ(folders.checkFile("~/Downloads/a.pdf"), refused(Kind::outsideTheFolders, standardNames));
}

}  // namespace
