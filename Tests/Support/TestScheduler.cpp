/*
 * Runs a private CUPS scheduler in a temporary folder by calling a script, whose first argument is
 * the action and whose second is that folder. The constructor starts the sandbox and the
 * destructor stops it; in between, run() carries out set-up actions and command() runs client
 * programs, both throwing when the script reports failure. Printed documents come back as files:
 * addEmulatedPrinter() returns the folder they land in, and waitForDocuments() polls it.
 */
#include "Support/TestScheduler.hpp"

#include <cups/cups.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace testing_support {

namespace {

// The build supplies the path as a macro. The string is made during start-up, so a TestScheduler
// that is itself a global in another source file might run before it exists.
const std::string script = TEST_SCHEDULER_SCRIPT;

// For error messages only: nothing is quoted, so an argument with a space in it looks like two.
std::string describe(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& argument : arguments) {
        if (!text.empty()) text += ' ';
        text += argument;
    }
    return text;
}

// Reads back a value as the printer's hook wrote it: "\\" for a backslash
// and "\n" for a new line.
std::string unescape(const std::string& text) {
    std::string value;
    for (size_t i = 0; i < text.size(); ++i) {
        // Each backslash is taken together with the character after it, so an escaped backslash
        // followed by n stays a backslash and an n; replacing "\n" across the text would turn it
        // into a new line. A lone backslash at the end is kept as it is.
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            value += text[i] == 'n' ? '\n' : text[i];
        } else {
            value += text[i];
        }
    }
    return value;
}

std::map<std::string, std::string> readAttributes(const std::filesystem::path& file) {
    std::map<std::string, std::string> attributes;
    std::ifstream stream(file);
    std::string line;
    while (std::getline(stream, line)) {
        // Splits at the first "=" because values hold more of them:
        // IPP_MEDIA_COL={media-size={x-dimension=21590 …}} has the name IPP_MEDIA_COL and all the
        // rest as its value.
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        attributes[line.substr(0, equals)] = unescape(line.substr(equals + 1));
    }
    return attributes;
}

// The documents that have fully arrived: the hook writes a document's
// attributes only once the document itself is in place.
std::vector<ReceivedDocument> arrivedDocuments(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // With the error code, a folder that does not exist yet gives an empty range instead of an
    // exception, so a test may start waiting before the first document.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with('.') || name.ends_with(".attributes")) continue;
        auto attributes = entry.path();
        // Appends to the name without a separator, keeping the extension: doc.pdf is paired with
        // doc.pdf.attributes.
        attributes += ".attributes";
        if (std::filesystem::exists(attributes, error)) files.push_back(entry.path());
    }
    // The hook numbers them in order of arrival, with leading zeros.
    std::sort(files.begin(), files.end());
    std::vector<ReceivedDocument> documents;
    for (const auto& file : files) {
        auto attributes = file;
        attributes += ".attributes";
        documents.push_back({file, readAttributes(attributes)});
    }
    return documents;
}

}  // namespace

TestScheduler::TestScheduler() {
    // Filters run as user lp, which must be able to reach the sandbox.
    std::filesystem::permissions(folder_.path(),
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec);
    // With our pid, the sandbox stops by itself should this process die
    // before its destructor runs.
    try {
        run({"start", folder_.path().string(), std::to_string(::getpid())});
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so whatever a failed
        // start left running is stopped here, while the folder still exists.
        const auto ignored = runProcess(script, {"stop", folder_.path().string()}, "");
        (void)ignored;
        throw;
    }
}

TestScheduler::~TestScheduler() {
    try {
        // Calls runProcess() and not run(), which would throw on a bad exit status. The folder is
        // a member, so it outlasts this call and the script can still find its files.
        const auto ignored = runProcess(script, {"stop", folder_.path().string()}, "");
        (void)ignored;
    } catch (...) {
        // Nothing more can be done here; the folder goes all the same.
    }
}

std::string TestScheduler::socket() const { return (folder_.path() / "cups.sock").string(); }

std::string TestScheduler::serverRoot() const { return (folder_.path() / "etc").string(); }

// Changes the whole process and puts nothing back afterwards. Call it before the test starts other
// threads, since setenv can clash with a getenv running in one of them.
void TestScheduler::use() const {
    for (const auto& [name, value] : clientEnvironment()) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    cupsSetServer(socket().c_str());
}

// An empty optional means that the variable must be unset, not set to nothing. LPDEST and PRINTER
// would otherwise choose a default queue that this scheduler does not have, and the HOME in the
// sandbox keeps the user's own CUPS settings out.
std::map<std::string, std::optional<std::string>> TestScheduler::clientEnvironment() const {
    return {
        {"CUPS_SERVER", socket()},
        {"CUPS_SERVERROOT", serverRoot()},
        {"HOME", (folder_.path() / "home").string()},
        {"LPDEST", std::nullopt},
        {"PRINTER", std::nullopt},
    };
}

EmulatedPrinter TestScheduler::addEmulatedPrinter(const std::string& queue, const std::string& attributes) {
    std::vector<std::string> arguments{"add-printer", folder_.path().string(), queue};
    if (!attributes.empty()) arguments.push_back(writeInput("printer-attributes.txt", attributes).string());
    const auto output = run(arguments);
    EmulatedPrinter printer;
    printer.queue = queue;
    try {
        // The script prints the port. stoi stops at the first character that is not a digit, so a
        // new line after the number does no harm; output that does not begin with a number throws,
        // and the error below then shows that output.
        printer.port = std::stoi(output);
    } catch (const std::exception&) {
        throw std::runtime_error("test-scheduler add-printer printed no port but: " + output);
    }
    printer.received = folder_.path() / "printers" / queue / "received";
    return printer;
}

void TestScheduler::addQueueWithPPD(const std::string& queue, const std::string& ppdText) {
    run({"add-ppd-queue", folder_.path().string(), queue, writeInput("queue.ppd", ppdText).string()});
}

std::string TestScheduler::command(const std::vector<std::string>& arguments, const std::string& input) {
    // For {"lpstat", "-a"} the script gets run, the folder, lpstat and -a.
    std::vector<std::string> all{"run", folder_.path().string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const auto result = runProcess(script, all, input);
    if (result.status != 0) {
        throw std::runtime_error(describe(arguments) + " failed (status " + std::to_string(result.status) +
                                 "): " + result.errors);
    }
    return result.output;
}

std::vector<ReceivedDocument> TestScheduler::waitForDocuments(const EmulatedPrinter& printer, size_t count,
                                                              std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto documents = arrivedDocuments(printer.received);
        // The folder is read before the clock, so even a timeout of zero looks once. When time
        // runs out the list is shorter than count, without an exception, so the caller must check
        // its size.
        if (documents.size() >= count || std::chrono::steady_clock::now() >= deadline) return documents;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void TestScheduler::stopScheduler() { run({"stop-scheduler", folder_.path().string()}); }

std::string TestScheduler::run(const std::vector<std::string>& arguments) const {
    const auto result = runProcess(script, arguments, "");
    if (result.status != 0) {
        throw std::runtime_error("test-scheduler " + describe(arguments) + " failed (status " +
                                 std::to_string(result.status) + "):\n" + result.errors);
    }
    return result.output;
}

std::filesystem::path TestScheduler::writeInput(const std::string& name, const std::string& text) {
    const auto folder = folder_.path() / "inputs";
    std::filesystem::create_directories(folder);
    // The counter keeps names apart: two PPDs become 1-queue.ppd and 2-queue.ppd, so a later call
    // does not overwrite the input of an earlier one.
    const auto path = folder / (std::to_string(++inputsWritten_) + "-" + name);
    writeFile(path, text);
    return path;
}

}  // namespace testing_support
