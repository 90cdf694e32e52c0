#pragma once

#include "RelayoCore/CUPS/CUPSQueue.hpp"
#include "RelayoCore/CUPS/PPD.hpp"

#include <cups/cups.h>
#include <cups/ipp.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relayo {

// Reading the installed print queues from the local scheduler.
namespace CUPSPrinters {

using PPDReader = std::function<std::optional<PPD>(const std::string& queue)>;
// One printer's attributes in a CUPS-Get-Printers response, by name; they
// live as long as the response.
using PrinterAttributes = std::map<std::string, ipp_attribute_t*, std::less<>>;
// Given each queue read together with its printer's attributes.
using AttributesReader = std::function<void(const CUPSQueue& queue, const PrinterAttributes& attributes)>;

// The printer's attribute of that name; null when the response has none.
ipp_attribute_t* attribute(const PrinterAttributes& attributes, std::string_view name);

// Every installed queue, asked on the connection (libcups's default one
// unless another is given) with each PPD read over it; an empty list when
// CUPS has no printers, nothing when the scheduler does not answer or
// refuses.
std::optional<std::vector<CUPSQueue>> installedQueues(http_t* connection = CUPS_HTTP_DEFAULT);
// The same, with the queues' PPDs read by readPPD.
std::optional<std::vector<CUPSQueue>> installedQueues(http_t* connection, const PPDReader& readPPD);
// The same in the one request, which also asks for `moreAttributes`; each
// queue read is given to readMore with its printer's attributes.
std::optional<std::vector<CUPSQueue>> installedQueues(http_t* connection, const PPDReader& readPPD,
                                                      const std::vector<std::string>& moreAttributes,
                                                      const AttributesReader& readMore);

// The queues of one CUPS-Get-Printers response, in its order, each given to
// readMore (when there is one) with its printer's attributes.
std::vector<CUPSQueue> queues(ipp_t* response, const PPDReader& readPPD, const AttributesReader& readMore = nullptr);

// The first usable custom-size range of a "media-size-supported" attribute.
std::optional<CUPSQueue::SizeRange> sizeRange(ipp_attribute_t* mediaSizeSupported);

}  // namespace CUPSPrinters

}  // namespace relayo
