/*
 * Gives tests what they need from the operating system: temporary folders, files with holes, held
 * locks, planted FIFOs and links, small PDFs built by hand, and child processes with their pipes.
 * Several classes change something in their constructor and undo it in their destructor, so scope
 * decides how long the change lasts. ChildProcess and runProcess both start programs through
 * spawn, which wires pipe ends to the child's standard streams, and collect the exit through
 * waitFor. The PDF builders write object bodies as text and leave numbering and offsets to
 * pdfOfObjects; the gap writers cut such a text at its cross-reference table.
 */
#include "Support/TestSupport.hpp"

#include "Platform/FileSystem.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

extern char** environ;

namespace testing_support {

namespace {

// Takes the error from errno at the moment of the call, which is why spawn, whose error arrives as
// a return value, stores it there first.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "plumeo-test-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so path_ can be taken only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    // The error_code overloads keep a failed clean-up from throwing a filesystem error out of the
    // destructor.
    std::error_code ignored;
    // Make every folder writable again so that tests may take rights away.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows links, so links are left out: permissions would otherwise change
        // the folder a link names, perhaps outside this tree. The rights come back before
        // increment tries to descend into the folder.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

platform::Date at(const char* iso8601) { return platform::parseISO8601(iso8601).value(); }

mode_t permissions(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // The mask drops the file type but keeps the set-ID and sticky bits along with the rights: a
    // regular file's 0100644 becomes 0644.
    return status.st_mode & 07777;
}

bool runQuietly(const std::vector<std::string>& command) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // argv takes pointers to writable characters, so the texts are copied; the copies must stay
    // unchanged until the spawn, as the pointers lead into them.
    std::vector<std::string> texts = command;
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    pid_t child = 0;
    // The command must hold at least the program's name, or pointers[0] would be the closing null.
    // The error comes back as the result, not in errno.
    const int error = ::posix_spawnp(&child, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return false;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // A child ended by a signal has no exit status and counts as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void makeTestCertificate(const std::filesystem::path& folder, const std::string& names) {
    // -nodes leaves the key unencrypted, so openssl asks for no passphrase. Its messages are
    // discarded by runQuietly, so the exception can only say that it failed.
    if (!runQuietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=" + names,
                     "-keyout", (folder / "key.pem").string(), "-out", (folder / "cert.pem").string()}))
        throw std::runtime_error("openssl could not make a test certificate");
}

void writeFile(const std::filesystem::path& file, const std::string& contents) {
    // The mode applies, less the umask, only when the file is created; a file that already exists
    // keeps its own rights.
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) fail("open " + file.string());
    if (!platform::writeAll(descriptor, contents)) {
        ::close(descriptor);
        fail("write " + file.string());
    }
    ::close(descriptor);
}

void writeScript(const std::filesystem::path& file, const std::string& body) {
    writeFile(file, "#!/bin/sh\n" + body);
    // writeFile creates files without the execute right, so it is added here while the other bits
    // stay: 0644 becomes 0744.
    std::filesystem::permissions(file, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
}

bool processEnds(pid_t pid, std::chrono::milliseconds timeout) {
    // A pidfd becomes readable when its process ends, whoever its parent is.
    // Through syscall: Debian 12's <sys/pidfd.h> lacks C linkage for C++.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // ESRCH means that no such process is left, which counts as ended; with any other error the
    // answer is false, as nothing is known.
    if (pidfd < 0) return errno == ESRCH;
    pollfd watched{pidfd, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&watched, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    return ready > 0;
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    // A directory iterator gives entries in no particular order; sorting lets tests compare the
    // result with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string samplePDF(const std::vector<std::pair<double, double>>& pages) {
    // Objects: 1 catalog, 2 page tree, 3 font, then a page and its content
    // stream for each page.
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>", "",
                                     "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (size_t index = 0; index < pages.size(); ++index) {
        // Object numbers start at 1, so the next one is the size plus 1: the first page is object
        // 4 with its content in 5, the second page 6 with its content in 7.
        const size_t page = objects.size() + 1;
        const auto [width, height] = pages[index];
        const std::string content = "BT /F1 24 Tf 72 72 Td (Page " + std::to_string(index + 1) + ") Tj ET";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " +
                          std::to_string(height) + "] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                          std::to_string(page + 1) + " 0 R >>");
        // The length counts the content alone, without the line feeds around it: 36 bytes for
        // "Page 1".
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                          "\nendstream");
        kids += std::to_string(page) + " 0 R ";
    }
    // The page tree had only a placeholder until now because it lists the page numbers; two pages
    // give the kids 4 and 6 and a count of 2.
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
    return pdfOfObjects(objects);
}

std::string pdfOfObjects(const std::vector<std::string>& objects) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t index = 0; index < objects.size(); ++index) {
        // The offset is taken before the object is appended, so it names the object's first byte.
        // The header line has 9 bytes, so object 1 starts at 9; with samplePDF's catalog of 33
        // bytes, object 2 starts at 9 + 8 + 33 + 8 = 58.
        offsets.push_back(pdf.size());
        pdf += std::to_string(index + 1) + " 0 obj\n" + objects[index] + "\nendobj\n";
    }
    const size_t table = pdf.size();
    // The table has one entry more than there are objects, because entry 0 is the head of the list
    // of free objects.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const size_t offset : offsets) {
        char entry[32];
        // Readers find entries by position, so each must be exactly 20 bytes long: ten digits, a
        // space, five digits, a space, the letter, a space and a line feed.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(table) + "\n%%EOF\n";
    return pdf;
}

// With 3 levels the nodes are objects 2, 3 and 4 and the page is 5; the catalog names 2, or 4 from
// the bottom. There must be at least one level, or the page's parent would be the catalog.
std::string pdfWithPageTreeOfDepth(int levels, const std::string& pageEntries, bool fromTheBottom) {
    // 1 the catalog, 2 to levels + 1 the nodes from the top down, then the
    // page.
    std::vector<std::string> objects{"<< /Type /Catalog /Pages " + std::to_string(fromTheBottom ? levels + 1 : 2) +
                                     " 0 R >>"};
    for (int node = 2; node <= levels + 1; ++node) {
        std::string entries = "<< /Type /Pages /Count 1 /Kids [" + std::to_string(node + 1) + " 0 R]";
        // The top node has no parent, which is where a walk upwards ends.
        if (node > 2) entries += " /Parent " + std::to_string(node - 1) + " 0 R";
        objects.push_back(entries + " >>");
    }
    objects.push_back("<< /Type /Page /Parent " + std::to_string(levels + 1) + " 0 R " + pageEntries +
                      " /Resources << >> >>");
    return pdfOfObjects(objects);
}

std::string pdfListingOnePage(int times, const std::string& pageEntries) {
    std::string kids;
    // Each reference "3 0 R " takes 6 bytes, so even a very long list is built without growing the
    // string again.
    kids.reserve(static_cast<std::size_t>(times) * 6);
    for (int time = 0; time < times; ++time) kids += "3 0 R ";
    return pdfOfObjects({"<< /Type /Catalog /Pages 2 0 R >>",
                         "<< /Type /Pages /Count " + std::to_string(times) + " /Kids [" + kids + "] >>",
                         "<< /Type /Page /Parent 2 0 R " + pageEntries + " /Resources << >> >>"});
}

void writeWithCrossReferencesMovedByAGap(const std::filesystem::path& file, const std::string& pdf, off_t gap) {
    // The first match is the table itself, as "startxref" comes after it, provided that no
    // object's text contains the same word and line feed. The number after "startxref" is left
    // alone and so points to the start of the gap.
    const std::size_t table = pdf.find("xref\n");
    writeFileWithGap(file, pdf.substr(0, table), gap, pdf.substr(table));
}

void writeWithAGapBeforeCrossReferences(const std::filesystem::path& file, const std::string& pdf, off_t gap) {
    const std::size_t table = pdf.find("xref\n");
    const std::string pointer = "startxref\n";
    // The search runs from the end to find the closing pointer; start is the first digit of the
    // offset after it.
    const std::size_t start = pdf.rfind(pointer) + pointer.size();
    // Only the table moves, so its entries for the objects before the gap stay right and just the
    // closing offset is rewritten: a table at 400 with a gap of 1000 is given as 1400. The text
    // from the line feed after the old number is kept.
    writeFileWithGap(file, pdf.substr(0, table), gap,
                     pdf.substr(table, start - table) + std::to_string(static_cast<off_t>(table) + gap) +
                         pdf.substr(pdf.find('\n', start)));
}

std::string standardErrorDuring(const std::function<void()>& action) {
    // Text buffered before the action must still go to the real standard error, not into the
    // capture.
    std::fflush(stderr);
    FILE* capture = std::tmpfile();
    // The swap is made on the descriptor, not the stream, so direct writes to it and children that
    // inherit it are caught too. This copy is what brings the original back.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(capture), STDERR_FILENO);
    action();
    // What the action left in the buffer must reach the capture before the descriptor is put back.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string written;
    // The duplicated descriptor shared its file position with this stream, so the position is at
    // the end of what was written.
    std::rewind(capture);
    char buffer[4096];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, capture)) > 0) written.append(buffer, count);
    std::fclose(capture);
    return written;
}

void writeFileWithGap(const std::filesystem::path& file, const std::string& before, off_t gap,
                      const std::string& after) {
    writeFile(file, before);
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    EXPECT_GE(descriptor, 0);
    // Growing the file past its end leaves a hole, and O_APPEND then puts the second part behind
    // it: with 10 bytes before and a gap of 1000, it starts at 1010.
    EXPECT_EQ(::ftruncate(descriptor, static_cast<off_t>(before.size()) + gap), 0);
    EXPECT_EQ(::write(descriptor, after.data(), after.size()), static_cast<ssize_t>(after.size()));
    ::close(descriptor);
}

std::filesystem::path supportFolder() { return TEST_SUPPORT_FOLDER; }

std::filesystem::path builtPDFReader() { return BUILT_PDF_READER; }

ScopedEnvironment::ScopedEnvironment(const std::string& name, const std::optional<std::string>& value)
    : name_(name) {
    // The value is copied, since setenv may invalidate what getenv returned. previous_ stays empty
    // when the variable was not set, so the destructor removes it instead of setting it to an
    // empty text.
    if (const char* previous = std::getenv(name.c_str())) previous_ = previous;
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

Pipe::Pipe() {
    int ends[2];
    // Close-on-exec keeps these ends out of started programs; a stray copy of a writing end there
    // would keep the reader from ever seeing the end.
    if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe2");
    reading = ends[0];
    writing = ends[1];
}

Pipe::~Pipe() {
    closeReading();
    closeWriting();
}

void Pipe::write(const std::string& bytes) const {
    if (!platform::writeAll(writing, bytes)) fail("write");
}

void Pipe::closeReading() {
    // The -1 marks an end as closed or handed over, so closing again does nothing; runProcess also
    // steers its loop by it.
    if (reading >= 0) ::close(reading);
    reading = -1;
}

void Pipe::closeWriting() {
    if (writing >= 0) ::close(writing);
    writing = -1;
}

namespace {

// Starts the program with the given descriptors as its standard input,
// output and error (-1: the test's own).
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::map<std::string, std::optional<std::string>>& environment, int input, int output, int errors) {
    std::vector<std::string> environmentEntries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto name = text.substr(0, text.find('='));
        // Inherited entries named in the map are dropped here, and those with a value are added
        // below, so an override never stands beside the old value.
        if (!environment.contains(name)) environmentEntries.push_back(text);
    }
    for (const auto& [name, value] : environment) {
        if (value) environmentEntries.push_back(name + "=" + *value);
    }
    std::vector<char*> environmentPointers;
    // The pointers are taken only once the list is complete, because adding entries can move the
    // strings.
    for (auto& entry : environmentEntries) environmentPointers.push_back(entry.data());
    environmentPointers.push_back(nullptr);

    std::vector<std::string> argumentTexts{program};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argumentPointers;
    for (auto& argument : argumentTexts) argumentPointers.push_back(argument.data());
    argumentPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates lose the close-on-exec flag and survive into the program, while the original
    // pipe ends close there.
    if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    if (errors >= 0) posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
    pid_t pid = 0;
    // The program is not looked up on PATH here, unlike in runQuietly, so it must be given as a
    // path.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argumentPointers.data(),
                                      environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        errno = spawned;
        fail("posix_spawn " + program);
    }
    return pid;
}

// Collects the child, so it can succeed only once for a pid; callers keep the result or forget the
// pid afterwards. An end by a signal gives -1.
int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) fail("waitpid");
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

LockHeldElsewhere::LockHeldElsewhere(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    // Through ready the child says that it has the lock; the end of done tells it to leave.
    Pipe ready, done;
    child_ = ::fork();
    if (child_ < 0) fail("fork");
    if (child_ == 0) {
        const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // _exit skips the exit handlers and stream buffers copied from the test process, which
        // would otherwise run or be written a second time.
        if (descriptor < 0 || ::flock(descriptor, LOCK_EX) != 0) ::_exit(1);
        if (::write(ready.writing, "x", 1) != 1) ::_exit(1);
        ::close(done.writing);
        char byte;
        // Waits for the end of the pipe, which comes only when no writing end is open; hence the
        // child closed its own copy first. The lock goes with the process, even if the test dies
        // without releasing it.
        while (::read(done.reading, &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    // Without this, the read below would wait for ever if the child left without taking the lock;
    // now it returns 0.
    ready.closeWriting();
    done.closeReading();
    // The end is taken out of the Pipe, whose destructor would otherwise close it on return and
    // let the lock go at once.
    release_ = std::exchange(done.writing, -1);
    char byte;
    if (::read(ready.reading, &byte, 1) != 1) {
        // A constructor that throws gets no destructor call, so the child is ended and collected
        // here.
        release();
        throw std::runtime_error("the other process could not take the lock on " + file.string());
    }
}

void LockHeldElsewhere::release() {
    if (child_ <= 0) return;
    ::close(release_);
    // Waiting for the child makes sure that the lock is free when release returns. The pid is then
    // forgotten, so a second call, such as the destructor's, does nothing.
    waitFor(child_);
    child_ = -1;
}

PlantedInPlace::PlantedInPlace(const std::filesystem::path& path, Kind kind) : path_(path), kind_(kind) {
    switch (kind) {
        case Kind::fifo:
        case Kind::fifoWithReader:
            if (::mkfifo(path.c_str(), 0600) != 0) fail("mkfifo " + path.string());
            if (kind == Kind::fifoWithReader) {
                // With O_NONBLOCK the open for reading succeeds at once, without waiting for a
                // writer, and later reads do not block either.
                reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (reader_ < 0) fail("open " + path.string());
            }
            break;
        case Kind::link:
            linked_ = path.string() + ".stranger";
            writeFile(linked_, "");
            std::filesystem::create_symlink(linked_, path);
            break;
    }
}

PlantedInPlace::~PlantedInPlace() {
    if (reader_ >= 0) ::close(reader_);
}

std::string PlantedInPlace::name(Kind kind) {
    switch (kind) {
        case Kind::fifo: return "fifo";
        case Kind::fifoWithReader: return "fifoWithReader";
        case Kind::link: return "link";
    }
    return {};
}

bool PlantedInPlace::stillThere() const {
    // lstat looks at the link itself; stat would describe the file it names.
    struct stat status {};
    if (::lstat(path_.c_str(), &status) != 0) return false;
    // The target is compared as well, so another link put in its place does not count as still
    // there.
    if (kind_ == Kind::link) return S_ISLNK(status.st_mode) && std::filesystem::read_symlink(path_) == linked_;
    return S_ISFIFO(status.st_mode);
}

bool PlantedInPlace::nothingReachedIt() const {
    switch (kind_) {
        case Kind::fifo:
            return true;  // nobody reads it, so nothing can have gone through
        case Kind::fifoWithReader: {
            char byte;
            // Without data the read gives 0 when no writer is there, or fails when one is but has
            // sent nothing; both mean that nothing came. A byte that did come is taken out of the
            // FIFO.
            return ::read(reader_, &byte, 1) <= 0;
        }
        case Kind::link:
            return std::filesystem::file_size(linked_) == 0;
    }
    return false;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const ProcessOptions& options) {
    Pipe in, out;
    int errors = -1;
    if (options.discardErrors) errors = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (options.errorsFile) errors = ::open(options.errorsFile->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if ((options.discardErrors || options.errorsFile) && errors < 0) fail("open the errors' file");
    try {
        pid_ = spawn(program, arguments, options.environment, in.reading, out.writing, errors);
    } catch (...) {
        // The two pipes close themselves, but this plain descriptor must be closed by hand on both
        // ways out.
        if (errors >= 0) ::close(errors);
        throw;
    }
    if (errors >= 0) ::close(errors);
    if (options.outputReaderGone) out.closeReading();
    // The test's ends move into the members; the Pipe destructors then close the child's ends
    // here, or the output would never end. With outputReaderGone, output_ is -1 and reads report
    // the end at once.
    input_ = std::exchange(in.writing, -1);
    output_ = std::exchange(out.reading, -1);
}

ChildProcess::~ChildProcess() {
    wait();
    if (output_ >= 0) ::close(output_);
}

void ChildProcess::writeLine(const std::string& line) { write(line + "\n"); }

void ChildProcess::write(const std::string& bytes) {
    if (!platform::writeAll(input_, bytes)) fail("write to the child");
}

bool ChildProcess::readMore(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time is cut to whole milliseconds, so less than one left counts as none: a timeout
        // of 0 serves only what is already buffered.
        if (left.count() <= 0 || output_ < 0) return false;
        pollfd request{output_, POLLIN, 0};
        // A timeout or an interruption goes back to the top, where the time left is worked out
        // afresh, so interruptions do not stretch the wait.
        if (::poll(&request, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[65536];
        const ssize_t count = ::read(output_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            ::close(output_);
            // The -1 records that the output ended, which is how readToEnd tells this from a
            // timeout, as both return false.
            output_ = -1;
            return false;
        }
        buffered_.append(buffer, static_cast<size_t>(count));
        return true;
    }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before reading, because one read can bring several lines:
        // "a\nb\nc" gives "a" and "b" without waiting again. The "c" stays buffered until its line
        // feed comes, or readToEnd takes it.
        const size_t newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        if (!readMore(deadline)) return std::nullopt;
    }
}

std::optional<std::string> ChildProcess::readToEnd(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readMore(deadline)) {
    }
    // What was read so far stays buffered, so a later call can carry on from there.
    if (output_ >= 0) return std::nullopt;  // still open when the time ran out
    return std::exchange(buffered_, {});
}

void ChildProcess::signal(int number) {
    // Once the child has been collected its pid may belong to another process, so nothing is sent
    // then.
    if (!status_ && ::kill(pid_, number) != 0) fail("kill");
}

void ChildProcess::closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

int ChildProcess::wait() {
    // The input is closed first, as a child that reads until the end of its input would otherwise
    // never exit.
    closeInput();
    // The status is kept because a process can be collected only once, and the destructor calls
    // wait again.
    if (!status_) status_ = waitFor(pid_);
    return *status_;
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input, const ProcessOptions& options) {
    Pipe in, out, err;
    const auto& environment = options.environment;
    if (options.outputReaderGone) out.closeReading();

    const pid_t pid = spawn(program, arguments, environment, in.reading, out.writing, err.writing);
    // The child has its own copies by now. While this process held the writing ends of the
    // outputs, the loop below would never see them end.
    in.closeReading();
    out.closeWriting();
    err.closeWriting();

    // Feed the input and drain both outputs together, so that neither side
    // can block the other on a full pipe.
    ProcessResult result;
    size_t fed = 0;
    ::fcntl(in.writing, F_SETFL, O_NONBLOCK);
    if (input.empty()) in.closeWriting();
    // The outputs decide when to stop, not the input: a program may close both without reading all
    // that it was offered.
    while (out.reading >= 0 || err.reading >= 0) {
        // The list is built anew each round, since ends are closed along the way.
        std::vector<pollfd> watched;
        if (in.writing >= 0) watched.push_back({in.writing, POLLOUT, 0});
        if (out.reading >= 0) watched.push_back({out.reading, POLLIN, 0});
        if (err.reading >= 0) watched.push_back({err.reading, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        for (const auto& entry : watched) {
            // Any event leads to a read or a write, not just readiness: a hang-up shows as a read
            // of 0 bytes, which closes that end.
            if (entry.revents == 0) continue;
            if (entry.fd == in.writing) {
                const ssize_t count = ::write(in.writing, input.data() + fed, input.size() - fed);
                if (count > 0) fed += static_cast<size_t>(count);
                // A full pipe or an interruption is tried again in the next round; any other error
                // gives up the rest by counting it as fed, which closes the input below.
                if (count < 0 && errno != EAGAIN && errno != EINTR) fed = input.size();
                if (fed == input.size()) in.closeWriting();
                continue;
            }
            char buffer[65536];
            const ssize_t count = ::read(entry.fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            auto& sink = entry.fd == out.reading ? result.output : result.errors;
            if (count > 0) {
                sink.append(buffer, static_cast<size_t>(count));
            } else if (entry.fd == out.reading) {
                out.closeReading();
            } else {
                err.closeReading();
            }
        }
    }
    in.closeWriting();

    result.status = waitFor(pid);
    return result;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &previous_) != 0) throw std::system_error(errno, std::generic_category(), "getrlimit");
    // Only the soft limit goes down. The hard limit stays, as an ordinary process could not raise
    // it again in the destructor.
    const rlimit lowered{bytes, previous_.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) throw std::system_error(errno, std::generic_category(), "setrlimit");
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
}

}  // namespace testing_support
