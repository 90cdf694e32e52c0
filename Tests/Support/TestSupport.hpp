#pragma once

#include "Platform/Clock.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The moment an ISO 8601 text such as "2025-06-18T09:30:00Z" names.
platform::Date at(const char* iso8601);

// The file's permission bits (stat follows links); fails the test when the
// file cannot be looked at.
mode_t permissions(const std::filesystem::path& path);

// Runs a program found on PATH with its output and errors discarded;
// whether it exited with status 0.
bool runQuietly(const std::vector<std::string>& command);

// Makes a key and a self-signed certificate valid for the names (in
// openssl's subjectAltName form, "DNS:localhost,IP:127.0.0.1") and two days,
// as key.pem and cert.pem in the folder; throws when openssl cannot.
void makeTestCertificate(const std::filesystem::path& folder, const std::string& names);

// Writes the bytes to the file, replacing it; throws when it cannot.
void writeFile(const std::filesystem::path& file, const std::string& contents);

// Writes a shell script, "#!/bin/sh" and a line feed followed by the body,
// to the file, executable; throws when it cannot.
void writeScript(const std::filesystem::path& file, const std::string& body);

// Whether the process with this pid (a child of ours or not) has ended, or
// ends within the timeout: it is gone, or no more than a zombie.
bool processEnds(pid_t pid, std::chrono::milliseconds timeout);

// The names of the folder's entries, sorted.
std::vector<std::string> namesIn(const std::filesystem::path& folder);

// A small, valid PDF of the given pages (each a width and height in
// points), each page showing a line of text.
std::string samplePDF(const std::vector<std::pair<double, double>>& pages = {{595.28, 841.89}});

// A PDF of the given objects, numbered from 1 in order (object 1 the
// catalog), with its cross-reference table.
std::string pdfOfObjects(const std::vector<std::string>& objects);

// A PDF whose one page, with the given entries, hangs below a chain of inner
// page tree nodes of the given depth, each the only kid of the one above.
// The catalog names the top node or, `fromTheBottom`, the deepest one,
// whose parents lead up to the top.
std::string pdfWithPageTreeOfDepth(int levels, const std::string& pageEntries, bool fromTheBottom = false);

// A PDF whose page tree lists its one page, with the given entries, the
// given number of times.
std::string pdfListingOnePage(int times, const std::string& pageEntries);

// Writes the PDF with a gap of the given length (zeros, taking no disk)
// before its cross-reference table, which is then not where the file says:
// qpdf must search the file for the objects to read it.
void writeWithCrossReferencesMovedByAGap(const std::filesystem::path& file, const std::string& pdf, off_t gap);

// Writes the PDF with a gap of the given length (zeros, taking no disk)
// before its cross-reference table, and its end pointing to the table
// where it now is: still a valid PDF, whose zeros read as white space.
void writeWithAGapBeforeCrossReferences(const std::filesystem::path& file, const std::string& pdf, off_t gap);

// What the process writes to standard error while the action runs.
std::string standardErrorDuring(const std::function<void()>& action);

// Writes the parts of a file with a gap of the given length between them
// that takes no disk (it reads as zeros).
void writeFileWithGap(const std::filesystem::path& file, const std::string& before, off_t gap,
                      const std::string& after);

// The folder of the test support files (emulated printer attributes, …).
std::filesystem::path supportFolder();

// The PDF reader program of this build, in the build folder.
std::filesystem::path builtPDFReader();

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnvironment {
public:
    ScopedEnvironment(const std::string& name, const std::optional<std::string>& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Sets the process's umask for the life of the object.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

// Lowers the process's file-size limit (`ulimit -f`, in bytes) for the life
// of the object: children started meanwhile inherit it, with SIGXFSZ at its
// default action, as a shell with such a limit would start them. The test
// itself must write no file past the limit meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
};

// Both ends of a close-on-exec pipe; closes whatever is still open.
struct Pipe {
    Pipe();
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void write(const std::string& bytes) const;
    void closeReading();
    void closeWriting();

    int reading = -1;
    int writing = -1;
};

// The outcome of a finished process.
struct ProcessResult {
    int status = -1;  // the exit status, or -1 when it did not exit normally
    std::string output;
    std::string errors;
};

struct ProcessOptions {
    // Entries added to (or, with no value, removed from) this process's
    // environment.
    std::map<std::string, std::optional<std::string>> environment{};
    // Closes the reading end of the program's standard output before it
    // starts, so that every write to it fails.
    bool outputReaderGone = false;
    // Sends a ChildProcess's standard error to /dev/null rather than the
    // test's own (runProcess collects it anyway).
    bool discardErrors = false;
    // Sends a ChildProcess's standard error to the end of this file (made
    // when missing) rather than the test's own.
    std::optional<std::filesystem::path> errorsFile{};
};

// Runs a program with the arguments, feeds it the input and closes its
// standard input, and collects both outputs until it exits.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input, const ProcessOptions& options = {});

// An exclusive flock on the file, held by another process (a child made
// for it) until release or the end of the object: how the menu-bar app or
// another print program holds a lock. Creates the file and its folder.
class LockHeldElsewhere {
public:
    explicit LockHeldElsewhere(const std::filesystem::path& file);
    ~LockHeldElsewhere() { release(); }
    LockHeldElsewhere(const LockHeldElsewhere&) = delete;
    LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;

    void release();

private:
    pid_t child_ = -1;
    int release_ = -1;
};

// A program that runs while the test talks to it line by line over its
// standard input and output; its standard error is passed through.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const ProcessOptions& options = {});
    ~ChildProcess();  // closes its input and waits for it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void write(const std::string& bytes);
    void writeLine(const std::string& line);
    // The next line of its output, or nothing when none came in time or the
    // output ended.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // The rest of its output once the output ends, or nothing when it did
    // not end in time.
    std::optional<std::string> readToEnd(std::chrono::milliseconds timeout);
    void closeInput();
    void signal(int number);
    pid_t pid() const { return pid_; }
    // Closes its input and waits for it; its exit status, -1 when it did not
    // exit normally.
    int wait();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    // Reads what has come, waiting until the deadline; false when nothing
    // more will come in time or the output has ended.
    bool readMore(std::chrono::steady_clock::time_point deadline);

    std::string buffered_;
    std::optional<int> status_;
};

// What a stranger who can write in a folder puts at the path of a file that
// a program writes there: a FIFO that nobody reads (opening it for writing
// the usual way would wait for ever), a FIFO that this object reads from (so
// an open of it succeeds), or a symbolic link to an empty file of the
// stranger's beside it. Removed with the folder.
class PlantedInPlace {
public:
    enum class Kind { fifo, fifoWithReader, link };

    PlantedInPlace(const std::filesystem::path& path, Kind kind);
    ~PlantedInPlace();
    PlantedInPlace(const PlantedInPlace&) = delete;
    PlantedInPlace& operator=(const PlantedInPlace&) = delete;

    static std::string name(Kind kind);  // fifo, fifoWithReader or link

    // Whether the FIFO or the link is still at the path.
    bool stillThere() const;
    // Whether nothing was written to it: no byte came through the FIFO, and
    // the file the link names is still empty.
    bool nothingReachedIt() const;

private:
    std::filesystem::path path_;
    Kind kind_;
    int reader_ = -1;
    std::filesystem::path linked_;
};

}  // namespace testing_support
