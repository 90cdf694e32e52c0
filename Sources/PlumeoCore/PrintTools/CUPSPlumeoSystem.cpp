#include "PlumeoCore/PrintTools/PlumeoSystem.hpp"

#include "RelayoCore/CUPS/IPP.hpp"

#include <cups/cups.h>

namespace plumeo {

using relayo::IPP::Message;

namespace {

// Whether a "sides-supported" attribute offers printing on both sides.
bool twoSided(ipp_attribute_t* sidesSupported) {
    for (const auto& sides : relayo::IPP::strings(relayo::IPP::ofType(sidesSupported, IPP_TAG_KEYWORD))) {
        if (sides.starts_with("two-sided")) return true;
    }
    return false;
}

}  // namespace

CUPSPlumeoSystem::CUPSPlumeoSystem(std::chrono::milliseconds answerWithin) : answerWithin_(answerWithin) {}

http_t* CUPSPlumeoSystem::connection(bool fresh) {
    if (!answerWithin_) return CUPS_HTTP_DEFAULT;
    if (fresh || !connection_ || connection_->timedOut()) {
        connection_.reset();
        connection_ = relayo::CUPSConnection::open(*answerWithin_);
    }
    if (!connection_) throw relayo::CUPSUnavailable{};
    return connection_->get();
}

bool CUPSPlumeoSystem::gaveUp() const { return connection_ && connection_->timedOut(); }

void CUPSPlumeoSystem::requireAnswer() const {
    if (gaveUp()) throw relayo::CUPSUnavailable{};
}

std::optional<std::vector<relayo::CUPSQueue>> CUPSPlumeoSystem::listing(
    bool withPPDs, const std::vector<std::string>& moreAttributes,
    const relayo::CUPSPrinters::AttributesReader& readMore) try {
    // A connection kept from an earlier listing may have been closed by the
    // scheduler meanwhile, and libcups would open it again with a connect
    // time-out of its own.
    http_t* http = connection(true);
    auto queues = relayo::CUPSPrinters::installedQueues(
        http,
        [&](const std::string& queue) {
            // After one request was given up, the others would each wait as long.
            return !withPPDs || gaveUp() ? std::nullopt : relayo::PPD::read(queue, http);
        },
        moreAttributes, readMore);
    if (gaveUp()) return std::nullopt;
    return queues;
} catch (const relayo::CUPSUnavailable&) {
    return std::nullopt;
}

std::optional<std::vector<relayo::CUPSQueue>> CUPSPlumeoSystem::installedQueues() { return listing(true, {}, nullptr); }

std::optional<std::vector<ListedQueue>> CUPSPlumeoSystem::listedQueues() {
    std::vector<ListedQueue> listed;
    // Nothing the printer list shows comes from a PPD, and reading one is
    // often a request of its own for each queue (the scheduler's copies are
    // readable only by root and lp).
    const auto queues = listing(false, {"printer-state", "printer-state-message", "sides-supported"},
                                [&](const relayo::CUPSQueue& queue, const auto& attributes) {
                                    auto problem = relayo::CUPSPrintSystem::printerProblem(
                                        relayo::CUPSPrinters::attribute(attributes, "printer-state"),
                                        relayo::CUPSPrinters::attribute(attributes, "printer-state-reasons"),
                                        relayo::CUPSPrinters::attribute(attributes, "printer-state-message"));
                                    listed.push_back({queue, problem ? std::optional(std::move(problem->text))
                                                                     : std::nullopt,
                                                      twoSided(relayo::CUPSPrinters::attribute(attributes, "sides-supported"))});
                                });
    if (!queues) return std::nullopt;
    return listed;
}

std::optional<std::string> CUPSPlumeoSystem::defaultQueue() {
    const char* destination = cupsGetDefault2(connection());
    requireAnswer();
    if (destination == nullptr) return std::nullopt;
    // A destination may name an instance of a queue: "Office/draft".
    std::string_view name(destination);
    while (name.starts_with('/')) name.remove_prefix(1);
    name = name.substr(0, name.find('/'));
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> CUPSPlumeoSystem::printerProblem(const std::string& queue) {
    auto problem = relayo::CUPSPrintSystem::printerProblem(queue, connection());
    requireAnswer();
    if (!problem) return std::nullopt;
    return std::move(problem->text);
}

bool CUPSPlumeoSystem::printsBothSides(const std::string& queue) try {
    Message request(ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 relayo::IPP::uri("/printers/%s", queue).c_str());
    relayo::IPP::request(request.get(), {"sides-supported"});
    http_t* http = connection();
    Message response(cupsDoRequest(http, request.release(), "/"));
    requireAnswer();
    if (!response) return false;
    return twoSided(ippFindAttribute(response.get(), "sides-supported", IPP_TAG_KEYWORD));
} catch (const std::invalid_argument&) {
    // A name that makes no printer address: no printer that prints anything.
    return false;
}

relayo::JobID CUPSPlumeoSystem::submit(const std::filesystem::path& file, const std::string& queue,
                                       const std::string& title, const relayo::PrintOptionList& options) {
    return cups.submit(file, queue, title, options);
}

std::optional<SpooledJob> CUPSPlumeoSystem::job(relayo::JobID id) {
    const auto status = cups.job(id);
    if (!status) return std::nullopt;

    // The job's name and creation time, from CUPS's default attribute set.
    Message request(ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr,
                 relayo::IPP::uri("/jobs/%s", std::to_string(id)).c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    Message response(cupsDoRequest(CUPS_HTTP_DEFAULT, request.release(), "/"));
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::nullopt;
    ipp_attribute_t* created =
        response ? ippFindAttribute(response.get(), "time-at-creation", IPP_TAG_INTEGER) : nullptr;
    if (created == nullptr) throw relayo::CUPSUnavailable{};

    return SpooledJob{
        *status,
        relayo::IPP::firstString(ippFindAttribute(response.get(), "job-name", IPP_TAG_NAME)).value_or(""),
        platform::Date{std::chrono::seconds{ippGetInteger(created, 0)}},
    };
}

std::optional<SpooledJob> CUPSPlumeoSystem::cancel(relayo::JobID id, const std::string& queue) {
    cupsCancelJob2(CUPS_HTTP_DEFAULT, queue.c_str(), id, 0);
    return job(id);
}

}  // namespace plumeo
