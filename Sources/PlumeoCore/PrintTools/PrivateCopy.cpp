/*
 * Opens a per-user cache folder and makes unnamed files in it for copies of PDFs. Opening creates
 * the folder if needed, then checks type, owner and mode on one descriptor, which the returned
 * object keeps and later files are created through. Failures come back as a CopyRefusal with
 * folder and cause, which the reply methods turn into text.
 */
#include "PlumeoCore/PrintTools/PrivateCopy.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/UserFolders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace plumeo {

namespace {

// Starts with a space because both replies append it straight after their full stop.
constexpr const char* advice =
    " Nothing was printed. Ask the user to make room on that disk, or to make that folder one of their own that "
    "they can write to, then print again.";

CopyRefusal refusalIn(const std::filesystem::path& folder, int error) {
    return {folder.string(), std::strerror(error)};
}

}  // namespace

std::string CopyRefusal::reply() const {
    return "Pelmora Plumeo could not keep its private copy of the PDF in " + folder + ": " + cause + "." + advice;
}

std::string CopyRefusal::replyForShrunkCopy() const {
    return "The PDF could not be shrunk to fit the paper: Pelmora Plumeo could not keep the shrunk copy in " + folder +
           ": " + cause + "." + advice;
}

CopiesFolder::CopiesFolder(std::filesystem::path path, platform::OwnedDescriptor descriptor)
    : path_(std::move(path)), descriptor_(std::move(descriptor)) {}

std::variant<CopiesFolder, CopyRefusal> CopiesFolder::open() {
    std::filesystem::path caches;
    try {
        caches = platform::cachesFolder();
    } catch (const std::runtime_error&) {
        // No home folder to hold it.
        return CopyRefusal{"the user's cache folder", "the user's home folder cannot be found"};
    }
    return open(caches / "co.pelmora.plumeo");
}

std::variant<CopiesFolder, CopyRefusal> CopiesFolder::open(const std::filesystem::path& folder) {
    try {
        platform::createFolders(folder.parent_path(), 0700);
    } catch (const std::system_error& error) {
        return refusalIn(folder, error.code().value());
    }
    // EEXIST may also mean a file or a link has that name, so it is let through here and the open
    // below decides.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return refusalIn(folder, errno);
    // O_NOFOLLOW: a link in the folder's place is refused, not followed.
    platform::OwnedDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) {
        // Saved at once, since the lstat below may overwrite errno.
        const int error = errno;
        struct stat entry {};
        if (::lstat(folder.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
            return CopyRefusal{folder.string(), "the folder is a link to another place"};
        }
        return refusalIn(folder, error);
    }
    struct stat status {};
    if (::fstat(opened.get(), &status) != 0) return refusalIn(folder, errno);
    // Checked before the mode is touched. After it, a folder of mode 0755 has 0055 for others and
    // becomes 0700, while 0550 becomes 0500 and gains nothing.
    if (status.st_uid != ::getuid()) return CopyRefusal{folder.string(), "the folder belongs to another user"};
    // Others' rights are taken away; the user's own stay as they are.
    if ((status.st_mode & 0077) != 0 && ::fchmod(opened.get(), status.st_mode & 0700) != 0) {
        return refusalIn(folder, errno);
    }
    return CopiesFolder(folder, std::move(opened));
}

CopyRefusal CopiesFolder::refusal(int error) const { return refusalIn(path_, error); }

std::variant<platform::OwnedDescriptor, CopyRefusal> CopiesFolder::newFile() const {
    try {
        return platform::createUnnamedFile(descriptor_.get());
    } catch (const std::system_error& error) {
        return refusal(error.code().value());
    }
}

// A refusal from newFile leaves the pointer null and is returned as it is. When copying fails,
// errno is read before the partly filled file is closed on return.
std::variant<platform::OwnedDescriptor, CopyRefusal> CopiesFolder::copyOf(int source) const {
    auto made = newFile();
    auto* copy = std::get_if<platform::OwnedDescriptor>(&made);
    if (copy != nullptr && !platform::copyWholeFile(source, copy->get())) return refusal(errno);
    return made;
}

}  // namespace plumeo
