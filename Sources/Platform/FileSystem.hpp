#pragma once

#include "Platform/OwnedDescriptor.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Creates the folder and any missing parents, each new one with the given
// permission bits (the umask still applies). An existing folder is fine.
// Throws std::system_error with the failing step's POSIX error.
void createFolders(const std::filesystem::path& folder, mode_t mode = 0700);

// The whole contents of a regular file, read through a close-on-exec
// descriptor; nothing when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::filesystem::path& file);

// The whole contents of the regular file at the path (links followed),
// read through a close-on-exec descriptor in a way that never blocks nor
// grows without end: a FIFO, a device or a folder in the file's place is
// refused before anything is read, and so is a file of more than `limit`
// bytes, also one that grows past it while it is read. Throws
// std::system_error with the POSIX error of the open or the read (ENOENT
// for a missing file or a dangling link, ELOOP for a link loop), EINVAL
// when the path leads to no regular file, or EFBIG when the file holds more
// than the limit.
std::string readRegularFile(const std::filesystem::path& file, std::size_t limit);

// Opens the regular file at the path (links followed) for reading, in a way
// that never blocks: a FIFO, a device or a folder in the file's place is
// refused. The descriptor is close-on-exec. Throws std::system_error with
// the POSIX error of the open, or EINVAL when the path leads to no regular
// file.
OwnedDescriptor openRegularFileForReading(const std::filesystem::path& file);

// Whether a regular file (links followed) is there that this process may
// run.
bool isExecutableFile(const std::filesystem::path& file);

// Opens a file for writing, creating it with the mode when it is missing,
// in a way that a stranger who can put things in its folder cannot turn
// against the writer: the open never blocks (a FIFO in the file's place
// would otherwise hold the caller for ever), never follows a symbolic link
// at the last component, and what it opened must be a regular file.
// `flags` adds O_APPEND or O_TRUNC, or O_RDWR in place of O_WRONLY; the
// descriptor is close-on-exec. Throws std::system_error with the POSIX error
// of the open (ELOOP for a link, ENXIO for a FIFO that nobody reads, EISDIR
// for a folder), or EINVAL when the file opened is not a regular one.
OwnedDescriptor openRegularFileForWriting(const std::filesystem::path& file, int flags, mode_t mode = 0600);

// Adds the bytes to the end of the file with a single write call, creating
// the file (opened as openRegularFileForWriting does) when it is missing.
// Writers that each append whole lines this way never interleave their
// lines, and a reader sees a line whole or not at all. Throws
// std::system_error with the POSIX error of the open or of the write (EIO
// when fewer bytes were written).
void appendInOneWrite(const std::filesystem::path& file, std::string_view bytes, mode_t mode = 0600);

// Replaces the file's contents in one step: the bytes go to a new temporary
// file in the same folder (created exclusively, with the given mode), are
// synced, and the temporary file is renamed over the file. A reader sees the
// old file or the new one whole, and a crash leaves one of the two. The mode
// holds from the temporary file's creation on, as writeNewFile keeps it.
// Throws std::system_error with the failing step's POSIX error; the
// temporary file is removed on failure.
void replaceFile(const std::filesystem::path& file, std::string_view contents, mode_t mode = 0600);

// Makes a new file holding the bytes, synced. It is created exclusively
// (never through a link, never over anything already there) and has
// exactly the given mode from its creation on: the umask neither widens nor
// narrows it, nobody whom the mode leaves out can open it while it fills,
// and set-user-ID and set-group-ID bits, which writing clears, are set again
// after the bytes. The descriptor is close-on-exec. Throws std::system_error
// with the failing step's POSIX error; a file that was made is removed then.
void writeNewFile(const std::filesystem::path& file, std::string_view contents, mode_t mode = 0600);

// A new, empty file in the folder whose name begins with the prefix, created
// exclusively (O_EXCL) with the given mode and close-on-exec, open for
// reading and writing. Gives its path and open descriptor; throws
// std::system_error when none can be made.
struct TemporaryFile {
    std::filesystem::path path;
    OwnedDescriptor descriptor;
};
TemporaryFile createTemporaryFile(const std::filesystem::path& folder, const std::string& prefix,
                                  mode_t mode = 0600);

// The new contents of a file, written piece by piece, that take the file's
// place in one step as replaceFile's do: the temporary file is made at once,
// `commit` syncs it and renames it over the file, and without a commit it is
// removed. Contents of any size pass through a small buffer. Every step
// throws std::system_error with the POSIX error and the file's path.
class Replacement {
public:
    explicit Replacement(const std::filesystem::path& file, mode_t mode = 0600);
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    void write(std::string_view bytes);
    // Adds the bytes of the open file from `from` up to `to`. Runs of the
    // source that are holes (never written) stay holes, so a sparse file
    // costs no more room nor time than its data. EIO when the source ends
    // sooner.
    void copy(int source, std::uintmax_t from, std::uintmax_t to);
    void commit();

private:
    void flush();
    [[noreturn]] void fail(int error);

    std::filesystem::path file_;
    mode_t mode_;
    TemporaryFile temporary_;
    std::string buffer_;
    std::uintmax_t size_ = 0;  // of the new contents, holes included
    bool done_ = false;  // committed, or removed after a failure
};

// Where the open file next holds data at or after `position`, up to `end`:
// `position` itself when its byte is data (or the file system cannot tell),
// `end` when only a hole, which reads as NUL bytes, lies between.
std::uintmax_t dataFrom(int descriptor, std::uintmax_t position, std::uintmax_t end);

// A new, empty file in the folder open at the descriptor that has no name:
// open for reading and writing, close-on-exec, mode 0600, and gone with its
// last descriptor, also when the process is killed. It is made relative to
// the descriptor, never through the folder's path. Another program reads it
// through OwnedDescriptor::procPath. Throws std::system_error when none can
// be made.
OwnedDescriptor createUnnamedFile(int folder);
// The same in the folder at the path.
OwnedDescriptor createUnnamedFile(const std::filesystem::path& folder);

// Makes the new, empty file open at `destination` a copy of the whole file
// open at `source`, from its start whatever its offset (which the copy may
// move). Where the file system can, the copy shares the source's extents
// (a clone: nothing is read or written); else only the source's data is
// copied, within the kernel where it can, and its holes stay holes, so a
// sparse file costs the copy no more room than its data. False when a read
// or a write failed, with errno telling why.
bool copyWholeFile(int source, int destination);

// Writes all the bytes, repeating short and interrupted writes. False when
// a write fails (the reader went away, the disk is full, …), with errno
// telling why (EIO when a write took nothing).
bool writeAll(int descriptor, std::string_view bytes);

// Everything read from the descriptor until its end; nothing when a read
// fails.
std::optional<std::string> readToEnd(int descriptor);

// A stdio stream of its own over the open file (a close-on-exec duplicate of
// the descriptor), for libraries that read or write through one; closing the
// stream leaves the caller's descriptor open. Throws std::system_error when
// none can be made.
FILE* streamOver(int descriptor, const char* mode);

}  // namespace platform
