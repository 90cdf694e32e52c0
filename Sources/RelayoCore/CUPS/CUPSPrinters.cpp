/*
 * Asks the scheduler for its printers in one request and turns the answer into queues. The flat
 * run of attributes is gathered into one table per printer; each finished table becomes a queue,
 * completed with what its PPD says, and is offered to the caller's reader before the table is
 * emptied for the next printer. The tables point into the response, so a reader must not keep them
 * after the call.
 */
#include "RelayoCore/CUPS/CUPSPrinters.hpp"

#include "RelayoCore/CUPS/IPP.hpp"

#include <cups/cups.h>

#include <algorithm>
#include <utility>

namespace relayo::CUPSPrinters {

namespace {

constexpr ipp_status_t notFound = IPP_STATUS_ERROR_NOT_FOUND;  // 0x0406: CUPS has no printers

std::optional<CUPSQueue> finishPrinter(const PrinterAttributes& table, const PPDReader& readPPD) {
    const auto names = IPP::strings(attribute(table, "printer-name"));
    // The name is the one attribute a queue cannot do without: a table lacking it, or an empty
    // table, gives no queue.
    if (names.empty() || names.front().empty()) return std::nullopt;

    CUPSQueue queue;
    queue.name = names.front();
    // Without a PPD the queue is still listed, but its media have no display names and it does not
    // count as AirPrint.
    const auto ppd = readPPD(queue.name);
    queue.info = IPP::firstString(attribute(table, "printer-info"));
    queue.stateReasons = IPP::strings(attribute(table, "printer-state-reasons"));

    for (auto& name : IPP::strings(attribute(table, "media-supported"))) {
        // CUPS lists the custom-size limits among the media.
        if (name.starts_with("custom_min_") || name.starts_with("custom_max_")) continue;
        CUPSQueue::Media media{std::move(name), std::nullopt, std::nullopt};
        // libcups may return a pointer to storage that its next lookup reuses, so the size is
        // copied out at once. As an example, iso_a4_210x297mm gives 21000 by 29700.
        const pwg_media_t* known = pwgMediaForPWG(media.name.c_str());
        if (known != nullptr && known->width > 0 && known->length > 0) {
            media.size = CUPSQueue::Size{known->width, known->length};
        }
        // The PPD is searched by size, not by name, so a medium whose name gives no size gets no
        // display name.
        if (ppd && media.size) media.displayName = ppd->paperName(*media.size);
        queue.media.push_back(std::move(media));
    }

    if (ipp_attribute_t* sizes = attribute(table, "media-size-supported")) queue.customSizes = sizeRange(sizes);
    queue.isAirPrint = ppd ? ppd->isAirPrint : false;
    queue.makeAndModel = IPP::firstString(attribute(table, "printer-make-and-model"));
    return queue;
}

}  // namespace

ipp_attribute_t* attribute(const PrinterAttributes& attributes, std::string_view name) {
    const auto found = attributes.find(name);
    return found == attributes.end() ? nullptr : found->second;
}

std::optional<std::vector<CUPSQueue>> installedQueues(http_t* connection) {
    // The PPDs can be read over the same connection because the list of printers has been received
    // whole before the first queue is built.
    return installedQueues(connection,
                           [connection](const std::string& queue) { return PPD::read(queue, connection); });
}

std::optional<std::vector<CUPSQueue>> installedQueues(http_t* connection, const PPDReader& readPPD) {
    return installedQueues(connection, readPPD, {}, nullptr);
}

std::optional<std::vector<CUPSQueue>> installedQueues(http_t* connection, const PPDReader& readPPD,
                                                      const std::vector<std::string>& moreAttributes,
                                                      const AttributesReader& readMore) {
    IPP::Message request(ippNewRequest(IPP_OP_CUPS_GET_PRINTERS));
    std::vector<std::string> attributes{"printer-name",          "printer-info",    "printer-make-and-model",
                                        "printer-state-reasons", "media-supported", "media-size-supported"};
    attributes.insert(attributes.end(), moreAttributes.begin(), moreAttributes.end());
    IPP::request(request.get(), attributes);
    const IPP::Message response = IPP::answer(connection, std::move(request));
    if (!response) return std::nullopt;
    const ipp_status_t status = ippGetStatusCode(response.get());
    // This status is an answer, not a failure: callers can tell "no printers" (an empty list) from
    // "no answer" (nothing).
    if (status == notFound) return std::vector<CUPSQueue>{};
    if (IPP::succeeded(status)) return queues(response.get(), readPPD, readMore);
    return std::nullopt;
}

std::vector<CUPSQueue> queues(ipp_t* response, const PPDReader& readPPD, const AttributesReader& readMore) {
    std::vector<CUPSQueue> result;
    PrinterAttributes table;
    auto finish = [&] {
        if (auto queue = finishPrinter(table, readPPD)) {
            // The reader runs before the queue is moved into the result and before the table is
            // cleared; in any other order it would see emptied data.
            if (readMore) readMore(*queue, table);
            result.push_back(std::move(*queue));
        }
        table.clear();
    };
    for (ipp_attribute_t* attribute = ippFirstAttribute(response); attribute != nullptr;
         attribute = ippNextAttribute(response)) {
        const char* name = ippGetName(attribute);
        // libcups marks the boundary between two groups with an attribute that has no name, which
        // is what ends a printer's table here.
        if (name == nullptr) {
            finish();
        } else if (ippGetGroupTag(attribute) == IPP_TAG_PRINTER) {
            table[name] = attribute;
        }
    }
    // No boundary follows the last printer, so its table is finished here. If the table is empty,
    // nothing is added.
    finish();
    return result;
}

std::optional<CUPSQueue::SizeRange> sizeRange(ipp_attribute_t* mediaSizeSupported) {
    const int count = ippGetCount(mediaSizeSupported);
    for (int index = 0; index < count; ++index) {
        ipp_t* collection = ippGetCollection(mediaSizeSupported, index);
        if (collection == nullptr) continue;
        // Fixed sizes carry plain integers for their dimensions, so a search for the range type
        // finds nothing in them and they are passed over.
        ipp_attribute_t* x = ippFindAttribute(collection, "x-dimension", IPP_TAG_RANGE);
        ipp_attribute_t* y = ippFindAttribute(collection, "y-dimension", IPP_TAG_RANGE);
        if (x == nullptr || y == nullptr) continue;
        int xUpper = 0, yUpper = 0;
        // A negative lower bound is raised to 0: a range of -5 to 21590 becomes 0 to 21590. A
        // range whose upper bound is then below the lower one is skipped and the next entry tried.
        const int xLower = std::max(ippGetRange(x, 0, &xUpper), 0);
        const int yLower = std::max(ippGetRange(y, 0, &yUpper), 0);
        if (xUpper < xLower || yUpper < yLower) continue;
        return CUPSQueue::SizeRange{{xLower, xUpper}, {yLower, yUpper}};
    }
    return std::nullopt;
}

}  // namespace relayo::CUPSPrinters
