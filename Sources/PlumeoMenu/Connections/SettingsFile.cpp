#include "PlumeoMenu/Connections/SettingsFile.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/Unicode.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

namespace plumeo {
namespace {

namespace fs = std::filesystem;

// A settings file is a few kilobytes; anything this large is not one, and
// reading it whole would only cost memory.
constexpr std::size_t sizeLimit = std::size_t{64} << 20;
// How often a change is tried while the app that owns the file keeps
// changing it at the same moment.
constexpr int attempts = 3;
constexpr int linkHops = 32;

constexpr const char* notText = "it is not UTF-8 text";
constexpr const char* notAFile = "it is not a file, or a link that does not lead to one";

// Why the file could not be read or written, in the words that end up in
// the person's sentence.
struct Failure {
    std::string description;
};

// The C library's words for the error (the programs never set a locale),
// without a final full stop: the sentence puts its own.
std::string describe(int error) {
    std::string text = std::generic_category().message(error);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// The file as it was read: the text is its bytes, checked to be UTF-8.
struct Contents {
    bool exists = false;
    std::string text;
};

// Reads the file behind the path, links followed. A missing file (also
// the missing end of a dangling link) reads as the empty text; anything
// that is not a regular file is refused before a byte is read, so a FIFO
// or a device never holds the reader.
Contents read(const fs::path& path) {
    std::string bytes;
    try {
        bytes = platform::readRegularFile(path, sizeLimit);
    } catch (const std::system_error& error) {
        const int code = error.code().value();
        if (code == ENOENT) return {};
        if (code == EINVAL || code == ELOOP) throw Failure{notAFile};
        throw Failure{describe(code)};
    }
    if (!platform::isValidUTF8(bytes)) throw Failure{notText};
    return {true, std::move(bytes)};
}

bool holds(const fs::path& file, const std::string& bytes) {
    try {
        return platform::readRegularFile(file, sizeLimit) == bytes;
    } catch (const std::system_error&) {
        return false;
    }
}

std::optional<fs::path> canonicalPath(const fs::path& path) {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return fs::path(real.get());
}

// The real file behind the path: the one to replace so that the links on
// the way stay. When it does not exist yet, the links are followed by hand
// to where it is to be made.
fs::path realFile(const fs::path& url) {
    if (auto real = canonicalPath(url)) return *real;
    fs::path path = url;
    for (int hop = 0; hop < linkHops; ++hop) {
        std::error_code error;
        const fs::path destination = fs::read_symlink(path, error);
        if (error) return path;
        if (destination.string().ends_with('/')) throw Failure{notAFile};
        const fs::path absolute = destination.is_absolute() ? destination : path.parent_path() / destination;
        const auto folder = canonicalPath(absolute.parent_path());
        if (!folder) return absolute;
        path = *folder / absolute.filename();
    }
    return path;
}

std::string newUUID() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

// File systems that cannot swap two names (or refuse not to replace) in
// one step say so with these.
bool cannotDoItHere(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

bool exchangeFiles(const fs::path& first, const fs::path& second) {
    return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0;
}

// A temporary file that is removed when it goes, unless it was moved away
// or is kept on purpose.
struct Temporary {
    fs::path path;
    bool remove = true;

    ~Temporary() {
        if (remove) ::unlink(path.c_str());
    }
};

// Puts the text in place of the file read as `old`, keeping the bytes it
// had in the backup. False when another app changed the file since it was
// read: then the file holds that app's version, and nothing of ours.
bool replace(const fs::path& url, const fs::path& backup, const SettingsFile::Exchange& exchange,
             const std::string& text, const Contents& old) {
    const fs::path target = realFile(url);
    struct stat status {};
    const bool exists = ::lstat(target.c_str(), &status) == 0;
    if (exists && !S_ISREG(status.st_mode)) throw Failure{notAFile};
    if (exists != old.exists) return false;
    platform::createFolders(url.parent_path(), 0700);
    const mode_t mode = exists ? status.st_mode & 07777 : 0600;

    std::string name(1, '.');
    name += target.filename().string();
    name += ".pelmora-plumeo-";
    name += newUUID();
    const fs::path path = target.parent_path() / name;
    platform::writeNewFile(path, text, mode);
    Temporary temporary{path};

    if (!exists) {
        // Not over a file that the app made meanwhile.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) return false;
            if (!cannotDoItHere(errno)) throw Failure{describe(errno)};
            struct stat appeared {};
            if (::lstat(target.c_str(), &appeared) == 0) return false;
            if (::rename(path.c_str(), target.c_str()) != 0) throw Failure{describe(errno)};
        }
        temporary.remove = false;
        return true;
    }

    // The backup comes first: when it cannot be made, the settings file
    // has not been touched.
    platform::replaceFile(backup, old.text, mode);
    if (!exchange(path, target)) {
        const int error = errno;
        if (!cannotDoItHere(error)) throw Failure{describe(error)};
        if (!holds(target, old.text)) return false;
        if (::rename(path.c_str(), target.c_str()) != 0) throw Failure{describe(errno)};
        temporary.remove = false;
        return true;
    }
    // The temporary name now holds the file that was replaced.
    if (holds(path, old.text)) return true;
    if (!exchange(path, target)) {
        const int error = errno;
        // The temporary file holds the only copy of the other app's version.
        temporary.remove = false;
        throw Failure{"another app changed it at the same time, and its version could not be put back (" +
                      describe(error) + "); that version is kept in " + path.string()};
    }
    return false;
}

}  // namespace

SettingsFile::Problem SettingsFile::Problem::serversInAnotherForm(const std::filesystem::path& file,
                                                                 std::string_view detail) {
    std::string message = file.string();
    message += " sets its MCP servers in a form this app does not change";
    message += detail;
    message += ", so it was not changed. Add the print program there by hand.";
    return {message};
}

SettingsFile::Problem SettingsFile::Problem::notUnderstood(const std::filesystem::path& file,
                                                           std::string_view appName) {
    return {file.string() + " could not be understood as " + std::string(appName) +
            " settings, so it was not changed. Fix the file, or add the print program there by hand."};
}

SettingsFile::SettingsFile(std::filesystem::path url) : SettingsFile(std::move(url), exchangeFiles) {}

SettingsFile::SettingsFile(std::filesystem::path url, Exchange exchange)
    : url_(std::move(url)), exchange_(std::move(exchange)) {}

std::filesystem::path SettingsFile::backup() const {
    return url_.parent_path() / (url_.filename().string() + ".before-pelmora-plumeo");
}

SettingsFile::Result SettingsFile::change(const Edit& edit) const {
    auto writing = [&](const std::string& description) {
        return Result{Problem{url_.string() + " could not be written: " + description + "."}, false};
    };
    try {
        for (int attempt = 0; attempt < attempts; ++attempt) {
            Contents old;
            try {
                old = read(url_);
            } catch (const Failure& failure) {
                return {Problem{url_.string() + " could not be read: " + failure.description + ". It was not changed."},
                        false};
            }
            std::optional<std::string> text;
            try {
                text = edit(old.text);
            } catch (const Problem& problem) {
                return {problem, false};
            }
            if (!text) return {std::nullopt, false};
            if (replace(url_, backup(), exchange_, *text, old)) return {std::nullopt, true};
        }
        return writing("another app kept changing it at the same time");
    } catch (const Failure& failure) {
        return writing(failure.description);
    } catch (const std::system_error& error) {
        return writing(describe(error.code().value()));
    }
}

std::optional<std::string> SettingsFile::text() const {
    try {
        Contents contents = read(url_);
        if (contents.exists) return std::move(contents.text);
    } catch (const Failure&) {
    }
    return std::nullopt;
}

}  // namespace plumeo
