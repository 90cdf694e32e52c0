#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"

namespace testing_support {

// An emulated IPP Everywhere printer and the scheduler queue that prints to it.
struct EmulatedPrinter {
    std::string queue;
    int port = 0;
    // Where each document the printer gets lands, with its job attributes.
    std::filesystem::path received;
};

// A document as the emulated printer got it.
struct ReceivedDocument {
    std::filesystem::path file;
    // The job's attributes as ippeveprinter hands them to its print command,
    // IPP_COPIES, IPP_SIDES, IPP_MEDIA_COL, IPP_JOB_NAME … and CONTENT_TYPE,
    // in its text form: lists joined by commas, collections in braces
    // ("{media-size={x-dimension=21590 y-dimension=27940} …}"), and a
    // backslash before each '\\' or '"' within a value. Attributes the job
    // did not set are missing, their printer defaults are there
    // (IPP_SIDES_DEFAULT …).
    std::map<std::string, std::string> attributes;
};

// A private CUPS scheduler of its own, in a fresh folder, for the life of the
// object (scripts/test-scheduler does the work). Talks to it only through the
// command-line tools: a test of code that uses libcups must set CUPS_SERVER
// (and CUPS_SERVERROOT) from socket() and serverRoot() itself, before the
// first CUPS call of its thread, since libcups keeps the first it sees.
class TestScheduler {
public:
    // Starts the scheduler; throws with its log when it does not come up.
    TestScheduler();
    // Stops everything the sandbox started and removes its folder.
    ~TestScheduler();
    TestScheduler(const TestScheduler&) = delete;
    TestScheduler& operator=(const TestScheduler&) = delete;

    // The value for CUPS_SERVER: the scheduler's local socket.
    std::string socket() const;
    // The value for CUPS_SERVERROOT: with a local scheduler, libcups reads a
    // queue's PPD from there rather than asking the scheduler for it.
    std::string serverRoot() const;
    const std::filesystem::path& folder() const { return folder_.path(); }

    // Points this process's environment, and libcups on the calling thread,
    // at this scheduler (libcups otherwise keeps the first server it saw).
    void use() const;

    // The environment a CUPS client program needs to use this scheduler and
    // nothing else (for ProcessOptions::environment).
    std::map<std::string, std::optional<std::string>> clientEnvironment() const;

    // Starts an emulated printer and adds a queue for it, ready when this
    // returns. The attributes are the text of an ippeveprinter attribute
    // file (see Support/emulated-printer-attributes.txt); empty for its
    // defaults.
    EmulatedPrinter addEmulatedPrinter(const std::string& queue, const std::string& attributes = "");

    // Adds a queue from a PPD, printing to /dev/null.
    void addQueueWithPPD(const std::string& queue, const std::string& ppdText);

    // Runs a CUPS command-line program (lpadmin, lpstat, lp, cancel,
    // cupsenable …) against this scheduler and returns its output; throws
    // with its errors when it fails.
    std::string command(const std::vector<std::string>& arguments, const std::string& input = "");

    // Waits until at least `count` documents have reached the printer, or
    // the time is up, and returns all that arrived, oldest first.
    std::vector<ReceivedDocument> waitForDocuments(const EmulatedPrinter& printer, size_t count,
                                                   std::chrono::milliseconds timeout) const;

    // Stops the scheduler alone, as if it had gone away; the printers stay.
    void stopScheduler();

private:
    std::string run(const std::vector<std::string>& arguments) const;
    std::filesystem::path writeInput(const std::string& name, const std::string& text);

    TemporaryFolder folder_;
    int inputsWritten_ = 0;
};

}  // namespace testing_support
