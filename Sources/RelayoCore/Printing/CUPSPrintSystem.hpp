#pragma once

#include "RelayoCore/Printing/PrintSystem.hpp"

#include <cups/http.h>
#include <cups/ipp.h>

namespace relayo {

// The print system over the local CUPS scheduler: one or two synchronous
// libcups calls per operation, on libcups's default connection.
class CUPSPrintSystem final : public PrintSystem {
public:
    JobID submit(const std::filesystem::path& file, const std::string& queue, const std::string& title,
                 const PrintOptionList& options) override;
    std::optional<QueuedJob> job(JobID id) override;
    bool cancel(JobID id, const std::string& queue) override;
    std::optional<JobID> findJob(const std::string& queue, const std::string& titleContaining) override;
    std::optional<CUPSQueue> queue(const std::string& name) override;
    std::optional<PrinterProblem> printerProblem(const std::string& queue) override;
    // The same, asked on the given connection.
    static std::optional<PrinterProblem> printerProblem(const std::string& queue, http_t* connection);
    // The problem told by a printer's "printer-state", "printer-state-reasons"
    // and "printer-state-message" attributes, any of which may be absent.
    static std::optional<PrinterProblem> printerProblem(ipp_attribute_t* state, ipp_attribute_t* reasons,
                                                        ipp_attribute_t* message);

    // The phase of an IPP job state.
    static QueuedJob::Phase phase(int jobState);
};

}  // namespace relayo
