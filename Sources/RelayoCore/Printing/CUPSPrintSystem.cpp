/*
 * Carries out the print operations with IPP requests and libcups calls, and turns the answers into
 * the values and exceptions of PrintSystem. Where the difference matters, "CUPS does not know it"
 * comes back as nothing, while "CUPS did not answer" is thrown as CUPSUnavailable. The printer's
 * problem is the exception: there a missing answer counts as no problem. The cancel operation
 * reads its outcome back through the job lookup, and what the printer attributes mean is decided
 * by describePrinterProblem.
 */
#include "RelayoCore/Printing/CUPSPrintSystem.hpp"

#include "RelayoCore/CUPS/CUPSPrinters.hpp"
#include "RelayoCore/CUPS/IPP.hpp"

#include <cups/cups.h>


namespace relayo {

namespace {

// An option list built with cupsAddOption, freed with its holder.
class OptionList {
public:
    ~OptionList() { cupsFreeOptions(count_, options_); }
    void add(const std::string& name, const std::string& value) {
        // libcups may move the array as it grows, so both the count and the pointer are taken anew
        // on each call.
        count_ = cupsAddOption(name.c_str(), value.c_str(), count_, &options_);
    }
    // Adds only the options that libcups files under the given group, so the same list can be
    // encoded once for each group.
    void encodeInto(ipp_t* request, ipp_tag_t group) const { cupsEncodeOptions2(request, count_, options_, group); }

private:
    int count_ = 0;
    cups_option_t* options_ = nullptr;
};

}  // namespace

JobID CUPSPrintSystem::submit(const std::filesystem::path& file, const std::string& queue, const std::string& title,
                              const PrintOptionList& options) {
    OptionList list;
    for (const auto& [name, value] : options) list.add(name, value);
    // Added last because cupsAddOption replaces a value of the same name: the file goes out as PDF
    // whatever the caller's options say.
    list.add("document-format", "application/pdf");

    IPP::Message request = IPP::englishRequest(IPP_OP_PRINT_JOB);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 IPP::uri("/printers/%s", queue).c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
    // The document format belongs to the operation group, job settings such as "media" to the job
    // group. The operation group is encoded first, as IPP wants it ahead of the job group.
    list.encodeInto(request.get(), IPP_TAG_OPERATION);
    list.encodeInto(request.get(), IPP_TAG_JOB);

    // cupsDoFileRequest frees the request itself, hence the release; keeping ownership here would
    // free it twice.
    IPP::Message response(cupsDoFileRequest(CUPS_HTTP_DEFAULT, request.release(),
                                            IPP::resource("/printers/%s", queue).c_str(), file.c_str()));
    // Without a response, libcups's own last error is all there is to tell an unreachable
    // scheduler from a refusal.
    ipp_status_t status = cupsLastError();
    if (response) {
        status = ippGetStatusCode(response.get());
        ipp_attribute_t* id = ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER);
        // A success status alone is not enough: without a job id above 0 the caller could not
        // follow the job, so the submission ends in an exception.
        if (IPP::succeeded(status) && id != nullptr && ippGetInteger(id, 0) > 0) return ippGetInteger(id, 0);
    }
    // These two mean that CUPS could not take the job now; other failures are reported as a
    // refusal with CUPS's own text.
    if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_BUSY) throw CUPSUnavailable{};
    const char* text = cupsLastErrorString();
    throw PrintSubmitError(text != nullptr && text[0] != '\0' ? text : "The print system could not queue the job.");
}

QueuedJob::Phase CUPSPrintSystem::phase(int jobState) {
    switch (jobState) {
        case IPP_JSTATE_PENDING:
        case IPP_JSTATE_HELD: return QueuedJob::Phase::waiting;
        case IPP_JSTATE_STOPPED: return QueuedJob::Phase::stopped;
        case IPP_JSTATE_CANCELED: return QueuedJob::Phase::cancelled;
        case IPP_JSTATE_ABORTED: return QueuedJob::Phase::aborted;
        case IPP_JSTATE_COMPLETED: return QueuedJob::Phase::completed;
        // Covers the processing state, and also a value that is no known job state, such as 0:
        // such a job counts as still under way, not as ended.
        default: return QueuedJob::Phase::printing;
    }
}

std::optional<QueuedJob> CUPSPrintSystem::job(JobID id) {
    IPP::Message request = IPP::englishRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr,
                 IPP::uri("/jobs/%s", std::to_string(id)).c_str());
    IPP::request(request.get(), {"job-state", "job-printer-state-message"});

    IPP::Message response(cupsDoRequest(CUPS_HTTP_DEFAULT, request.release(), "/"));
    const ipp_status_t status = cupsLastError();
    // Asked before the response is judged, since a job that CUPS has forgotten is an answer and
    // not an outage; cancel counts it as gone.
    if (status == IPP_STATUS_ERROR_NOT_FOUND) return std::nullopt;
    ipp_attribute_t* state = response ? ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM) : nullptr;
    if (!response || !IPP::succeeded(status) || state == nullptr) throw CUPSUnavailable{};

    QueuedJob job{phase(ippGetInteger(state, 0)), std::nullopt};
    const auto message =
        IPP::firstString(ippFindAttribute(response.get(), "job-printer-state-message", IPP_TAG_TEXT));
    if (message && !message->empty()) job.printerMessage = message;
    return job;
}

bool CUPSPrintSystem::cancel(JobID id, const std::string& queue) {
    // Whether the job really ended is read back, not taken from this call.
    cupsCancelJob2(CUPS_HTTP_DEFAULT, queue.c_str(), id, 0);
    // This lookup can throw CUPSUnavailable, and cancel then throws it too: the outcome is
    // unknown.
    const auto afterwards = job(id);
    if (!afterwards) return true;
    // A job that completed before the cancel reached it also counts as ended. One still printing
    // or stopped gives false, even if CUPS accepted the cancel.
    return afterwards->phase == QueuedJob::Phase::completed || afterwards->phase == QueuedJob::Phase::cancelled ||
           afterwards->phase == QueuedJob::Phase::aborted;
}

std::optional<JobID> CUPSPrintSystem::findJob(const std::string& queue, const std::string& titleContaining) {
    cups_job_t* jobs = nullptr;
    // Asks for the jobs of all users (the 0) and in every state, so a job that has already
    // finished printing is found too.
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
    // CUPS answers "not found" for a queue that does not exist: it has no
    // jobs. Taken for a silent scheduler, the lookup would be tried for ever.
    if (count < 0 && cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::nullopt;
    if (count < 0) throw CUPSUnavailable{};
    std::optional<JobID> found;
    for (int index = 0; index < count; ++index) {
        const char* title = jobs[index].title;
        // A job may have no title. An empty search text matches the first job that has one.
        if (title != nullptr && std::string_view(title).find(titleContaining) != std::string_view::npos) {
            found = jobs[index].id;
            break;
        }
    }
    // The id was copied out above, so the list can go; the loop leaves by break, not return, to
    // get here.
    cupsFreeJobs(count, jobs);
    return found;
}

std::optional<CUPSQueue> CUPSPrintSystem::queue(const std::string& name) {
    const auto queues = CUPSPrinters::installedQueues();
    // A failed listing must not look like a missing queue, which print_options::plan reports as a
    // printer no longer set up.
    if (!queues) throw CUPSUnavailable{};
    for (const auto& queue : *queues) {
        if (queue.name == name) return queue;
    }
    return std::nullopt;
}

std::optional<PrinterProblem> CUPSPrintSystem::printerProblem(const std::string& queue) {
    return printerProblem(queue, CUPS_HTTP_DEFAULT);
}

std::optional<PrinterProblem> CUPSPrintSystem::printerProblem(const std::string& queue, http_t* connection) try {
    IPP::Message request = IPP::englishRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 IPP::uri("/printers/%s", queue).c_str());
    IPP::request(request.get(), {"printer-state", "printer-state-reasons", "printer-state-message"});

    IPP::Message response(cupsDoRequest(connection, request.release(), "/"));
    // No answer says nothing about the printer itself, so no problem is made of it.
    if (!response) return std::nullopt;
    // The attributes belong to the response, which stays alive until this call has returned.
    return printerProblem(ippFindAttribute(response.get(), "printer-state", IPP_TAG_ENUM),
                          ippFindAttribute(response.get(), "printer-state-reasons", IPP_TAG_KEYWORD),
                          ippFindAttribute(response.get(), "printer-state-message", IPP_TAG_TEXT));
} catch (const std::exception&) {
    // A name that makes no printer address has no problem CUPS could tell.
    return std::nullopt;
}

std::optional<PrinterProblem> CUPSPrintSystem::printerProblem(ipp_attribute_t* state, ipp_attribute_t* reasons,
                                                              ipp_attribute_t* message) {
    // An absent state counts as not stopped. A stopped printer whose only reason is "none" comes
    // out as paused.
    state = IPP::ofType(state, IPP_TAG_ENUM);
    const bool stopped = state != nullptr && ippGetInteger(state, 0) == IPP_PSTATE_STOPPED;
    return describePrinterProblem(stopped, IPP::strings(IPP::ofType(reasons, IPP_TAG_KEYWORD)),
                                  IPP::firstString(IPP::ofType(message, IPP_TAG_TEXT)));
}

}  // namespace relayo
