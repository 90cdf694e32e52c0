#pragma once

#include "RelayoCore/CUPS/CUPSQueue.hpp"
#include "RelayoCore/CUPS/PPD.hpp"

#include <cups/cups.h>
#include <cups/ipp.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace relayo {

// Reading the installed print queues from the local scheduler.
namespace CUPSPrinters {

using PPDReader = std::function<std::optional<PPD>(const std::string& queue)>;

// Every installed queue, asked on the connection (libcups's default one
// unless another is given) with each PPD read over it; an empty list when
// CUPS has no printers, nothing when the scheduler does not answer or
// refuses.
std::optional<std::vector<CUPSQueue>> installedQueues(http_t* connection = CUPS_HTTP_DEFAULT);
// The same, with the queues' PPDs read by readPPD.
std::optional<std::vector<CUPSQueue>> installedQueues(http_t* connection, const PPDReader& readPPD);

// The queues of one CUPS-Get-Printers response, in its order.
std::vector<CUPSQueue> queues(ipp_t* response, const PPDReader& readPPD);

// The first usable custom-size range of a "media-size-supported" attribute.
std::optional<CUPSQueue::SizeRange> sizeRange(ipp_attribute_t* mediaSizeSupported);

}  // namespace CUPSPrinters

}  // namespace relayo
