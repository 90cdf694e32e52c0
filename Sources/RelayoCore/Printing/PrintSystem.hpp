#pragma once

#include "RelayoCore/CUPS/CUPSQueue.hpp"
#include "RelayoCore/Printing/PrinterProblem.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace relayo {

// Where a print job stands, as CUPS tells it.
struct QueuedJob {
    enum class Phase { waiting, stopped, printing, completed, cancelled, aborted };

    Phase phase = Phase::waiting;
    std::optional<std::string> printerMessage;  // the printer's own word on the job, never empty

    friend bool operator==(const QueuedJob&, const QueuedJob&) = default;
};

// The print system did not answer, was busy, or answered without what the
// operation needs.
struct CUPSUnavailable : std::exception {
    const char* what() const noexcept override { return "The print system did not answer."; }
    friend bool operator==(const CUPSUnavailable&, const CUPSUnavailable&) { return true; }
};

// The print system refused a job, in its own words.
struct PrintSubmitError : std::exception {
    std::string message;

    explicit PrintSubmitError(std::string message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }
    friend bool operator==(const PrintSubmitError& left, const PrintSubmitError& right) {
        return left.message == right.message;
    }
};

// A label job that cannot be printed as asked, with the sentence that says
// why. A value to report, never thrown by the print system.
struct JobFailure {
    std::string message;
    friend bool operator==(const JobFailure&, const JobFailure&) = default;
};

using JobID = std::int32_t;
using PrintOptionList = std::map<std::string, std::string>;

// How the rest of the system hands PDF files to printing and follows them.
class PrintSystem {
public:
    virtual ~PrintSystem() = default;

    // Queues the file; the job's id (greater than 0). Throws CUPSUnavailable
    // or PrintSubmitError.
    virtual JobID submit(const std::filesystem::path& file, const std::string& queue, const std::string& title,
                         const PrintOptionList& options) = 0;

    // The job's state; nothing when CUPS no longer knows the job. Throws
    // CUPSUnavailable.
    virtual std::optional<QueuedJob> job(JobID id) = 0;

    // Asks CUPS to cancel; whether the job is gone or has ended afterwards.
    virtual bool cancel(JobID id, const std::string& queue) = 0;

    // The first of the queue's jobs whose title contains the text.
    virtual std::optional<JobID> findJob(const std::string& queue, const std::string& titleContaining) = 0;

    // The installed queue of that name, if any.
    virtual std::optional<CUPSQueue> queue(const std::string& name) = 0;

    // What is wrong with the printer now; never throws.
    virtual std::optional<PrinterProblem> printerProblem(const std::string& queue) = 0;
};

}  // namespace relayo
