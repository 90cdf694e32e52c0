#pragma once

#include "Platform/Clock.hpp"
#include "RelayoCore/CUPS/CUPSConnection.hpp"
#include "RelayoCore/CUPS/CUPSPrinters.hpp"
#include "RelayoCore/CUPS/CUPSQueue.hpp"
#include "RelayoCore/Printing/CUPSPrintSystem.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumeo {

// A CUPS job as read back for the job tools.
struct SpooledJob {
    relayo::QueuedJob status;
    std::string title;        // the job's name in CUPS; empty when it has none
    platform::Date created;   // when CUPS created the job

    friend bool operator==(const SpooledJob&, const SpooledJob&) = default;
};

// An installed queue with what the printer list tells of it besides.
struct ListedQueue {
    relayo::CUPSQueue queue;
    std::optional<std::string> problem;  // the printer's problem as a sentence
    bool printsBothSides = false;

    friend bool operator==(const ListedQueue&, const ListedQueue&) = default;
};

// What the print tools and the menu ask of the print system. The tools see
// printing only through this, so they can be exercised without CUPS.
class PlumeoSystem {
public:
    virtual ~PlumeoSystem() = default;

    // The installed queues; nothing when CUPS does not answer.
    virtual std::optional<std::vector<relayo::CUPSQueue>> installedQueues() = 0;
    // The name of the default queue.
    virtual std::optional<std::string> defaultQueue() = 0;
    // The sentence saying what is wrong with the printer; nothing when all is well.
    virtual std::optional<std::string> printerProblem(const std::string& queue) = 0;
    virtual bool printsBothSides(const std::string& queue) = 0;
    // The installed queues, each with its problem and two-sided printing;
    // nothing when CUPS does not answer. Throws relayo::CUPSUnavailable when
    // it stops answering partway. Here asked queue by queue.
    virtual std::optional<std::vector<ListedQueue>> listedQueues();
    // Queues the file; the job's id. Throws relayo::CUPSUnavailable or
    // relayo::PrintSubmitError.
    virtual relayo::JobID submit(const std::filesystem::path& file, const std::string& queue,
                                 const std::string& title, const relayo::PrintOptionList& options) = 0;
    // The job; nothing when CUPS no longer has it. Throws relayo::CUPSUnavailable.
    virtual std::optional<SpooledJob> job(relayo::JobID id) = 0;
    // Asks CUPS to cancel the job, then reads it back.
    virtual std::optional<SpooledJob> cancel(relayo::JobID id, const std::string& queue) = 0;
};

// The print system over the CUPS layer, with a few IPP requests of its own.
class CUPSPlumeoSystem final : public PlumeoSystem {
public:
    // Everything on libcups's default connection, waiting as long as libcups
    // does: what the print program uses.
    CUPSPlumeoSystem() = default;

    // For a caller that must not be held, such as the menu, which reads the
    // printers on its main thread: the queues, the default queue, problems
    // and two-sided printing are asked on a connection of its own, which
    // gives up when the scheduler has not connected or answered within the
    // limit (see relayo::CUPSConnection). Each listing of
    // the queues starts on a fresh connection. A scheduler that cannot be
    // reached or does not answer in time gives no queues, and makes
    // defaultQueue, printerProblem and printsBothSides throw
    // relayo::CUPSUnavailable, so that Printer::installed reports the whole
    // listing as unanswered. Jobs stay on the default connection.
    explicit CUPSPlumeoSystem(std::chrono::milliseconds answerWithin);

    std::optional<std::vector<relayo::CUPSQueue>> installedQueues() override;
    std::optional<std::string> defaultQueue() override;
    std::optional<std::string> printerProblem(const std::string& queue) override;
    bool printsBothSides(const std::string& queue) override;
    // All in the one listing of the queues; no queue's PPD is read, so the
    // queues' papers have no display names and none counts as AirPrint.
    std::optional<std::vector<ListedQueue>> listedQueues() override;
    relayo::JobID submit(const std::filesystem::path& file, const std::string& queue, const std::string& title,
                         const relayo::PrintOptionList& options) override;
    std::optional<SpooledJob> job(relayo::JobID id) override;
    std::optional<SpooledJob> cancel(relayo::JobID id, const std::string& queue) override;

    relayo::CUPSPrintSystem cups;

private:
    // The connection for what the menu reads: the default one without a
    // time limit. Throws relayo::CUPSUnavailable when one cannot be made.
    http_t* connection(bool fresh = false);
    // Whether a request on the current connection was given up.
    bool gaveUp() const;
    // Throws relayo::CUPSUnavailable when it was.
    void requireAnswer() const;
    // The queues from a listing that also asks for moreAttributes, given to
    // readMore, with their PPDs read when asked; on a fresh connection,
    // nothing when it was given up.
    std::optional<std::vector<relayo::CUPSQueue>> listing(bool withPPDs, const std::vector<std::string>& moreAttributes,
                                                          const relayo::CUPSPrinters::AttributesReader& readMore);

    std::optional<std::chrono::milliseconds> answerWithin_;
    std::unique_ptr<relayo::CUPSConnection> connection_;
};

}  // namespace plumeo
