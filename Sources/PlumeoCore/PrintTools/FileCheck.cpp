/*
 * Decides whether a path names a PDF that may be printed, which means a regular file that really
 * lies in one of the allowed folders and begins with the PDF header. PDFFolders::checkFile works
 * from the text of the path to the disk: it expands and cleans the path, matches it to a folder,
 * resolves links, matches again, and then looks at the file's type and first bytes. The first test
 * that fails decides the FileRefusal, whose reply is the sentence for the client. Lookups on the
 * file go through FileAccess, a set of replaceable functions, and system() supplies those that use
 * the real disk. A file that passes is returned under its resolved path.
 */
#include "PlumeoCore/PrintTools/FileCheck.hpp"

#include "Platform/Unicode.hpp"
#include "Platform/UserFolders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

namespace plumeo {

namespace {


FileRefusal refusal(FileRefusal::Kind kind, std::string detail = {}) {
    return FileRefusal{kind, std::move(detail)};
}

// Compared by hand because isalpha depends on the locale and is undefined for negative char
// values.
bool isASCIILetter(char character) {
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z');
}

bool isASCIIDigit(char character) { return character >= '0' && character <= '9'; }

// Folds just A to Z, which is enough for URL schemes: "DATA:x" starts with "data:", while other
// bytes must match exactly.
bool startsWithIgnoringASCIICase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t index = 0; index < prefix.size(); ++index) {
        auto lower = [](char character) {
            return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
        };
        if (lower(text[index]) != lower(prefix[index])) return false;
    }
    return true;
}

// A URL scheme followed by "://" (RFC 3986: a letter, then letters, digits,
// "+", "." or "-"), or an inline "data:" URL.
bool looksLikeURL(std::string_view text) {
    // An inline URL has no "//" after its colon, so the general test below would miss it.
    if (startsWithIgnoringASCIICase(text, "data:")) return true;
    if (text.empty() || !isASCIILetter(text.front())) return false;
    size_t index = 1;
    while (index < text.size() && (isASCIILetter(text[index]) || isASCIIDigit(text[index]) ||
                                   text[index] == '+' || text[index] == '.' || text[index] == '-')) {
        ++index;
    }
    return text.substr(index, 3) == "://";
}

// Prefix tests on folders need the slash: without it "/a/Docs2/x.pdf" would count as lying in
// "/a/Docs". A path that ends in a slash, such as "/", is left as it is.
std::string withTrailingSlash(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

// The text in its caseless form, so that "DOWNLOADS" and "Downloads" (and
// "STRASSE" and "Straße") compare equal; folding goes character by
// character, so the folded form of a prefix ending in "/" is a prefix of the
// folded whole. Nothing for text that is not UTF-8.
std::optional<std::string> caseFolded(std::string_view text) {
    if (!platform::isValidUTF8(text)) return std::nullopt;
    return platform::caseFolded(text);
}

// Whether the entry at the path is itself a symbolic link; a path that
// cannot be looked at is not one.
bool isSymbolicLink(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// An allowed folder as the check sees it.
struct FolderPaths {
    // Points into PDFFolders::folders, so an entry is good just for the length of one check.
    const PDFFolders::Folder* folder;
    bool isALink;
    std::string cleaned;                 // its path, lexically cleaned
    std::optional<std::string> realPath; // links resolved; none when it is a link or missing
};

// EPERM is told to the user as a privacy matter of the folder. EACCES is not the same: it falls to
// the default and is reported as unreadable with the system's own message.
FileRefusal refusalFor(POSIXError error, const std::string& folderName) {
    switch (error.code) {
        case EPERM: return refusal(FileRefusal::Kind::privacy, folderName);
        case ENOENT:
        case ENOTDIR: return refusal(FileRefusal::Kind::notFound);
        default: return refusal(FileRefusal::Kind::unreadable, std::generic_category().message(error.code));
    }
}

// Retries a system call that a signal interrupted.
template <class Call>
auto retryingOnInterrupt(Call call) {
    // Fits calls that return a negative number and set errno on failure. Nothing may come between
    // the call and the test, or errno could be lost.
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

}  // namespace

FileAccess FileAccess::system() {
    FileAccess access;
    access.realPath = [](const std::string& path) -> OrPOSIXError<std::string> {
        // With a null buffer, realpath allocates the result itself, so it is copied and then freed
        // here.
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) return POSIXError{errno};
        std::string real(resolved);
        std::free(resolved);
        return real;
    };
    access.status = [](const std::string& path) -> OrPOSIXError<Status> {
        // lstat describes a link itself, so a link put at the resolved path in the meantime is not
        // a regular file.
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) return POSIXError{errno};
        // Linux has no files whose contents live only in a cloud.
        return Status{.isRegularFile = S_ISREG(status.st_mode), .isInCloudOnly = false};
    };
    access.firstBytes = [](const std::string& path, std::size_t count) -> OrPOSIXError<std::string> {
        // Never blocks and never follows a final link: something else may
        // have been put at the path since it was looked at.
        const int descriptor = retryingOnInterrupt([&] {
            return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        });
        if (descriptor < 0) return POSIXError{errno};
        struct stat status {};
        if (::fstat(descriptor, &status) != 0) {
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(descriptor);
            return POSIXError{error};
        }
        // A FIFO, device or socket swapped in after the check is not read.
        if (!S_ISREG(status.st_mode)) {
            ::close(descriptor);
            return POSIXError{EINVAL};
        }
        std::string bytes(count, '\0');
        // One read may give fewer bytes than asked for. The resize below then cuts the zero
        // padding off, so a file of 3 bytes comes back as 3 bytes.
        const ssize_t read = retryingOnInterrupt([&] { return ::read(descriptor, bytes.data(), count); });
        const int error = errno;
        ::close(descriptor);
        if (read < 0) return POSIXError{error};
        bytes.resize(static_cast<size_t>(read));
        return bytes;
    };
    return access;
}

// The last component without trailing slashes: "/a/b.pdf/" gives "b.pdf". The root is kept as "/"
// and a path without a slash is returned whole.
std::string PrintableFile::name() const {
    std::string_view rest = path;
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    const size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos || rest.size() == 1) return std::string(rest);
    return std::string(rest.substr(slash + 1));
}

// What detail holds depends on the kind: the list of allowed folders for the two "outside" kinds,
// one folder's name for a linked folder or a privacy refusal, and the system's message for an
// unreadable file. The other kinds do not use it.
std::string FileRefusal::reply() const {
    switch (kind) {
        case Kind::outsideTheFolders:
            return "The file is not in " + detail +
                   ". Files anywhere else are not printed: save the PDF in one of these folders "
                   "(a subfolder is fine), then print it from there.";
        case Kind::linkToOutsideTheFolders:
            return "That path leads through a shortcut to a file outside " + detail +
                   ", and what counts is where the file really is. "
                   "Save the PDF itself in one of these folders (a subfolder is fine), then print it from there.";
        case Kind::folderIsALink:
            return "The " + detail +
                   " folder is a link to another place on this computer, and files reached through it are not printed.";
        case Kind::privacy:
            return PrivacyRefusal{detail}.reply();
        case Kind::unreadable:
            return "The system could not read the file: " + detail + ".";
        case Kind::url:
            return "That is a link, not a file on this computer. Links are not printed: save the PDF on this "
                   "computer and give its full path.";
        case Kind::notAFullPath:
            return "Give the full path of one PDF file on this computer, starting with / or ~/. File contents (such as "
                   "base64) are not accepted.";
        case Kind::notFound:
            return "There is no file at that path.";
        case Kind::notAFile:
            return "That path is not a file.";
        case Kind::notDownloaded:
            return "The file is in online storage and has not been downloaded to this computer. Ask the user to "
                   "download it (for example by opening it in the file manager), then print it.";
        case Kind::notAPDF:
            return "The file is not a PDF: it does not begin with the PDF header. Only PDF files are printed, "
                   "whatever the file is named.";
    }
    return {};
}

PDFFolders PDFFolders::standard() {
    using platform::UserDirectory;
    PDFFolders standard;
    // The results are taken by position below, so the order of this request and of the list must
    // stay the same.
    const auto folders =
        platform::userDirectories({UserDirectory::download, UserDirectory::desktop, UserDirectory::documents});
    standard.folders = {
        {"Downloads", folders[0]},
        {"Desktop", folders[1]},
        {"Documents", folders[2]},
    };
    standard.home = platform::homeFolder();
    standard.openError = opendirError;
    return standard;
}

// Tries to open the folder and reports the error number, or nothing when it opens.
std::optional<int> PDFFolders::opendirError(const std::filesystem::path& folder) {
    // opendir(3) itself, with the close-on-exec flag spelt out.
    const int descriptor = retryingOnInterrupt(
        [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC); });
    if (descriptor < 0) {
        const int error = errno;
        // A number the C library has no name for is reported as EIO, so the caller gets an error
        // it can name.
        return error > 0 && ::strerrorname_np(error) != nullptr ? error : EIO;
    }
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close.
    DIR* directory = ::fdopendir(descriptor);
    if (directory == nullptr) {
        const int error = errno;
        ::close(descriptor);
        return error > 0 && ::strerrorname_np(error) != nullptr ? error : EIO;
    }
    ::closedir(directory);
    return std::nullopt;
}

// Three folders read "Downloads, Desktop or Documents": the second gets ", " before it and the
// last gets " or ". A single folder is just its name.
std::string PDFFolders::names() const {
    std::string names;
    for (size_t index = 0; index < folders.size(); ++index) {
        if (index > 0) names += index + 1 == folders.size() ? " or " : ", ";
        names += folders[index].name;
    }
    return names;
}

FileCheck PDFFolders::checkFile(const std::string& at) const { return checkFile(at, FileAccess::system()); }

FileCheck PDFFolders::checkFile(const std::string& at, const FileAccess& files) const {
    using Kind = FileRefusal::Kind;

    std::string path = at;
    // Just the caller's own home is expanded: "~/x.pdf" becomes the home path plus "/x.pdf". A
    // form like "~name/x.pdf" stays as it is and is refused below as not a full path.
    if (path == "~" || path.starts_with("~/")) path = home.string() + path.substr(1);

    if (!path.starts_with("/")) return refusal(looksLikeURL(path) ? Kind::url : Kind::notAFullPath);
    // No file can be named with a NUL byte, and the path must stay valid
    // UTF-8 so that every answer about it is valid JSON.
    if (path.find('\0') != std::string::npos || !platform::isValidUTF8(path)) {
        return refusal(Kind::notFound);
    }

    // Dots go before any folder is compared, so "/a/Downloads/../x.pdf" is judged as "/a/x.pdf".
    // The same cleaned path is resolved later, so the path that was matched is the one that is
    // looked up.
    const std::string cleaned = platform::withoutDots(path);

    std::vector<FolderPaths> paths;
    paths.reserve(folders.size());
    for (const auto& folder : folders) {
        FolderPaths entry{&folder, isSymbolicLink(folder.url.string()), platform::withoutDots(folder.url.string()), {}};
        // A folder that is a link, or cannot be resolved, keeps no real path. It can still be
        // matched by name, for a fitting refusal, but it cannot admit a file further down.
        if (!entry.isALink) {
            auto real = files.realPath(folder.url.string());
            if (auto* found = std::get_if<std::string>(&real)) entry.realPath = std::move(*found);
        }
        paths.push_back(std::move(entry));
    }

    // Letter case is ignored here, as a person typing the path might; where
    // the file really is is compared exactly further down.
    const FolderPaths* matched = nullptr;
    if (const auto foldedPath = caseFolded(cleaned)) {
        auto begins = [&](const std::string& prefix) {
            const auto foldedPrefix = caseFolded(withTrailingSlash(prefix));
            return foldedPrefix && foldedPath->starts_with(*foldedPrefix);
        };
        for (const auto& entry : paths) {
            // Both spellings of a folder are accepted, the configured one and the one with links
            // resolved, as a client may give either.
            if (begins(entry.cleaned) || (entry.realPath && begins(*entry.realPath))) {
                matched = &entry;
                break;
            }
        }
    }
    // Comes before any lookup of the file itself, so a path outside the folders gets the same
    // answer whether or not something exists there.
    if (matched == nullptr) return refusal(Kind::outsideTheFolders, names());
    const std::string& folderName = matched->folder->name;

    if (matched->isALink) return refusal(Kind::folderIsALink, folderName);

    auto realPath = files.realPath(cleaned);
    // On a disk that tells case apart, "/a/DOWNLOADS/x.pdf" matches the folder above but does not
    // resolve, and ends here as not found.
    if (auto* error = std::get_if<POSIXError>(&realPath)) return refusalFor(*error, folderName);
    const std::string realFile = std::move(std::get<std::string>(realPath));
    // The target of a link can have a name that is not UTF-8 even though the given path was.
    if (!platform::isValidUTF8(realFile)) return refusal(Kind::notFound);

    bool isInAFolder = false;
    // Any allowed folder will do, not just the matched one: a link in Downloads to a file in
    // Documents passes. This comparison is exact, because both sides are resolved paths.
    for (const auto& entry : paths) {
        if (entry.realPath && realFile.starts_with(withTrailingSlash(*entry.realPath))) {
            isInAFolder = true;
            break;
        }
    }
    if (!isInAFolder) return refusal(Kind::linkToOutsideTheFolders, names());

    auto status = files.status(realFile);
    if (auto* error = std::get_if<POSIXError>(&status)) return refusalFor(*error, folderName);
    const auto& kind = std::get<FileAccess::Status>(status);
    if (!kind.isRegularFile) return refusal(Kind::notAFile);
    if (kind.isInCloudOnly) return refusal(Kind::notDownloaded);

    auto header = files.firstBytes(realFile, pdfHeader.size());
    if (auto* error = std::get_if<POSIXError>(&header)) return refusalFor(*error, folderName);
    // A file shorter than the header gives fewer bytes, so it is unequal and refused as well.
    if (std::get<std::string>(header) != pdfHeader) return refusal(Kind::notAPDF);

    // The resolved path is handed on, so later steps do not go through the links that were
    // followed here.
    return PrintableFile{realFile};
}

}  // namespace plumeo
