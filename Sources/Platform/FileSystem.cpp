#include "Platform/FileSystem.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>

namespace platform {

void createFolders(const std::filesystem::path& folder, mode_t mode) {
    if (folder.empty()) return;
    if (::mkdir(folder.c_str(), mode) == 0) return;
    if (errno == EEXIST) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return;
        throw std::system_error(ENOTDIR, std::generic_category(), folder.string());
    }
    if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), folder.string());
    const auto parent = folder.parent_path();
    if (parent == folder) throw std::system_error(ENOENT, std::generic_category(), folder.string());
    createFolders(parent, mode);
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), folder.string());
    }
}

std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
    try {
        return readRegularFile(file, std::string().max_size());
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

OwnedDescriptor openRegularFileForReading(const std::filesystem::path& file) {
    // O_NONBLOCK: opening a FIFO that nobody writes would wait for ever.
    // O_NOCTTY: a terminal is refused below, but must not become this
    // process's controlling terminal meanwhile.
    OwnedDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    auto fail = [&](int error) { throw std::system_error(error, std::generic_category(), file.string()); };
    if (!descriptor) fail(errno);
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0) fail(errno);
    if (!S_ISREG(status.st_mode)) fail(EINVAL);
    return descriptor;
}

std::string readRegularFile(const std::filesystem::path& file, std::size_t limit) {
    const OwnedDescriptor descriptor = openRegularFileForReading(file);
    auto fail = [&](int error) { throw std::system_error(error, std::generic_category(), file.string()); };
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0) fail(errno);
    if (static_cast<std::uintmax_t>(status.st_size) > limit) fail(EFBIG);
    std::string contents;
    contents.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(descriptor.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) fail(errno);
        if (count == 0) return contents;
        if (static_cast<std::size_t>(count) > limit - contents.size()) fail(EFBIG);
        contents.append(buffer, static_cast<std::size_t>(count));
    }
}

OwnedDescriptor openRegularFileForWriting(const std::filesystem::path& file, int flags, mode_t mode) {
    const int access = (flags & O_RDWR) != 0 ? O_RDWR : O_WRONLY;
    // O_NOCTTY: a terminal is refused below, but must not become this
    // process's controlling terminal meanwhile.
    OwnedDescriptor descriptor(::open(file.c_str(),
                                      access | (flags & ~O_ACCMODE) | O_CREAT | O_NONBLOCK | O_NOFOLLOW |
                                          O_NOCTTY | O_CLOEXEC,
                                      mode));
    if (!descriptor) throw std::system_error(errno, std::generic_category(), file.string());
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0) throw std::system_error(errno, std::generic_category(), file.string());
    if (!S_ISREG(status.st_mode)) throw std::system_error(EINVAL, std::generic_category(), file.string());
    return descriptor;
}

void appendInOneWrite(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
    const OwnedDescriptor descriptor = openRegularFileForWriting(file, O_APPEND, mode);
    ssize_t written;
    do {
        written = ::write(descriptor.get(), bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) throw std::system_error(errno, std::generic_category(), file.string());
    if (static_cast<size_t>(written) != bytes.size()) {
        throw std::system_error(EIO, std::generic_category(), file.string());
    }
}

namespace {

// The prefix and twelve random letters: a name that no one can guess.
std::string randomName(const std::string& prefix) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    std::string name = prefix;
    for (int index = 0; index < 12; ++index) name.push_back(letters[random() % (sizeof letters - 1)]);
    return name;
}

}  // namespace

TemporaryFile createTemporaryFile(const std::filesystem::path& folder, const std::string& prefix, mode_t mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto path = folder / randomName(prefix);
        const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (descriptor >= 0) {
            // The umask must not widen or narrow what was asked for.
            ::fchmod(descriptor, mode);
            return {path, OwnedDescriptor(descriptor)};
        }
        if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), path.string());
    }
    throw std::system_error(EEXIST, std::generic_category(), (folder / prefix).string());
}

namespace {

// Fills a new file made with the mode: the bytes, then the mode again (a
// write by anyone but the superuser clears set-user-ID and set-group-ID
// bits), then a sync. False with errno telling why when a step fails.
bool fill(int descriptor, std::string_view contents, mode_t mode) {
    return writeAll(descriptor, contents) && ::fchmod(descriptor, mode) == 0 && ::fsync(descriptor) == 0;
}

}  // namespace

void replaceFile(const std::filesystem::path& file, std::string_view contents, mode_t mode) {
    Replacement replacement(file, mode);
    replacement.write(contents);
    replacement.commit();
}

namespace {

std::filesystem::path folderOf(const std::filesystem::path& file) {
    return file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
}

// The temporary file's name: a dot, the file's name and a dot, then letters.
std::string temporaryPrefix(const std::filesystem::path& file) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about the
    // copy inside std::string when a literal is prepended.
    std::string prefix(1, '.');
    prefix += file.filename().string();
    prefix += '.';
    return prefix;
}

constexpr std::size_t replacementBuffer = 256 * 1024;

}  // namespace

Replacement::Replacement(const std::filesystem::path& file, mode_t mode)
    : file_(file), mode_(mode), temporary_(createTemporaryFile(folderOf(file), temporaryPrefix(file), mode)) {}

Replacement::~Replacement() {
    if (done_) return;
    temporary_.descriptor.close();
    ::unlink(temporary_.path.c_str());
}

void Replacement::fail(int error) {
    temporary_.descriptor.close();
    ::unlink(temporary_.path.c_str());
    done_ = true;  // nothing left to remove
    throw std::system_error(error, std::generic_category(), file_.string());
}

void Replacement::flush() {
    if (!writeAll(temporary_.descriptor.get(), buffer_)) fail(errno);
    buffer_.clear();
}

void Replacement::write(std::string_view bytes) {
    size_ += bytes.size();
    if (buffer_.size() + bytes.size() > replacementBuffer) flush();
    if (bytes.size() > replacementBuffer) {
        if (!writeAll(temporary_.descriptor.get(), bytes)) fail(errno);
    } else {
        buffer_.append(bytes);
    }
}

void Replacement::copy(int source, std::uintmax_t from, std::uintmax_t to) {
    char block[65536];
    while (from < to) {
        const std::uintmax_t data = dataFrom(source, from, to);
        if (data > from) {
            // A hole: the new file skips as far, and stays sparse there.
            flush();
            if (::lseek(temporary_.descriptor.get(), static_cast<off_t>(data - from), SEEK_CUR) < 0) fail(errno);
            size_ += data - from;
            from = data;
            continue;
        }
        const auto wanted = static_cast<std::size_t>(std::min<std::uintmax_t>(sizeof block, to - from));
        const ssize_t count = ::pread(source, block, wanted, static_cast<off_t>(from));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) fail(errno);
        if (count == 0) fail(EIO);
        write(std::string_view(block, static_cast<std::size_t>(count)));
        from += static_cast<std::uintmax_t>(count);
    }
}

void Replacement::commit() {
    flush();
    const int descriptor = temporary_.descriptor.get();
    // A hole at the end is made by the size alone.
    if (::ftruncate(descriptor, static_cast<off_t>(size_)) != 0) fail(errno);
    if (::fchmod(descriptor, mode_) != 0 || ::fsync(descriptor) != 0) fail(errno);
    if (::close(temporary_.descriptor.release()) != 0) fail(errno);
    if (::rename(temporary_.path.c_str(), file_.c_str()) != 0) fail(errno);
    done_ = true;
}

std::uintmax_t dataFrom(int descriptor, std::uintmax_t position, std::uintmax_t end) {
    if (position >= end) return end;
    const off_t data = ::lseek(descriptor, static_cast<off_t>(position), SEEK_DATA);
    // ENXIO: no data after the position; any other error: the file system
    // cannot tell, and every byte counts as data.
    if (data < 0) return errno == ENXIO ? end : position;
    return std::min(static_cast<std::uintmax_t>(data), end);
}

void writeNewFile(const std::filesystem::path& file, std::string_view contents, mode_t mode) {
    OwnedDescriptor descriptor(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!descriptor) throw std::system_error(errno, std::generic_category(), file.string());
    auto fail = [&](int error) {
        descriptor.close();
        ::unlink(file.c_str());
        throw std::system_error(error, std::generic_category(), file.string());
    };
    // Before the first byte: the umask may have narrowed the mode.
    if (::fchmod(descriptor.get(), mode) != 0) fail(errno);
    if (!fill(descriptor.get(), contents, mode)) fail(errno);
    if (::close(descriptor.release()) != 0) fail(errno);
}

OwnedDescriptor createUnnamedFile(int folder) {
    OwnedDescriptor file(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file) return file;
    // Some file systems cannot make a file without a name: make a named one
    // and take its name away at once.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        throw std::system_error(errno, std::generic_category(), "cannot make a file in the folder");
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = randomName(".unnamed-");
        OwnedDescriptor named(
            ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (named) {
            ::unlinkat(folder, name.c_str(), 0);
            return named;
        }
        if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot make a file in the folder");
    }
    throw std::system_error(EEXIST, std::generic_category(), "cannot make a file in the folder");
}

OwnedDescriptor createUnnamedFile(const std::filesystem::path& folder) {
    const OwnedDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) throw std::system_error(errno, std::generic_category(), folder.string());
    return createUnnamedFile(opened.get());
}

namespace {

// How the bytes go from one file to the other, tried in this order: within
// the file system (which may share the extents), through the kernel, and
// through this process for files that the kernel cannot copy between.
enum class Transfer { withinFileSystem, throughKernel, throughProcess };

// Copies the source's bytes from `from` up to `to` to the same place in the
// destination. Gives where it stopped: `to`, or sooner when the source ends
// sooner; nothing when a read or a write failed, with errno telling why.
std::optional<std::uintmax_t> copyRun(int source, int destination, std::uintmax_t from, std::uintmax_t to,
                                      Transfer& transfer) {
    char buffer[65536];
    while (from < to) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uintmax_t>(to - from, std::size_t{1} << 30));
        auto reading = static_cast<off_t>(from);
        auto writing = static_cast<off_t>(from);
        ssize_t count = -1;
        if (transfer == Transfer::withinFileSystem) {
            count = ::copy_file_range(source, &reading, destination, &writing, wanted, 0);
        } else if (::lseek(destination, writing, SEEK_SET) < 0) {
            return std::nullopt;
        } else if (transfer == Transfer::throughKernel) {
            count = ::sendfile(destination, source, &reading, wanted);
        } else {
            count = ::pread(source, buffer, std::min(wanted, sizeof buffer), reading);
            if (count > 0 && !writeAll(destination, std::string_view(buffer, static_cast<std::size_t>(count)))) {
                return std::nullopt;
            }
        }
        if (count > 0) {
            from += static_cast<std::uintmax_t>(count);
        } else if (count == 0) {
            return from;
        } else if (errno == EINTR) {
            continue;
        } else if (transfer != Transfer::throughProcess &&
                   (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)) {
            transfer = transfer == Transfer::withinFileSystem ? Transfer::throughKernel : Transfer::throughProcess;
        } else {
            return std::nullopt;
        }
    }
    return from;
}

}  // namespace

bool copyWholeFile(int source, int destination) {
    if (::ioctl(destination, FICLONE, source) == 0) return true;
    struct stat status {};
    if (::fstat(source, &status) != 0) return false;
    auto end = static_cast<std::uintmax_t>(status.st_size);
    Transfer transfer = Transfer::withinFileSystem;
    for (std::uintmax_t position = dataFrom(source, 0, end); position < end;
         position = dataFrom(source, position, end)) {
        // Where the file system cannot tell a hole, everything is data.
        const off_t hole = ::lseek(source, static_cast<off_t>(position), SEEK_HOLE);
        const std::uintmax_t data = hole < 0 ? end : std::min(static_cast<std::uintmax_t>(hole), end);
        const auto copied = copyRun(source, destination, position, data, transfer);
        if (!copied) return false;
        // A source cut short while it is copied ends the copy there.
        if (*copied < data) end = *copied;
        position = *copied;
    }
    // The size last: a hole at the end is made by the size alone.
    return ::ftruncate(destination, static_cast<off_t>(end)) == 0;
}

bool writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(descriptor, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) continue;
        if (count == 0) errno = EIO;
        if (count <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(count));
    }
    return true;
}

std::optional<std::string> readToEnd(int descriptor) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) return bytes;
        bytes.append(buffer, static_cast<size_t>(count));
    }
}

bool isExecutableFile(const std::filesystem::path& file) {
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

FILE* streamOver(int descriptor, const char* mode) {
    const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw std::system_error(errno, std::generic_category(), "cannot duplicate the descriptor");
    FILE* stream = ::fdopen(copy, mode);
    if (stream == nullptr) {
        const int error = errno;
        ::close(copy);
        throw std::system_error(error, std::generic_category(), "cannot open a stream over the descriptor");
    }
    return stream;
}

}  // namespace platform
