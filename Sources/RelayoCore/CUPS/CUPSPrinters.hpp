#pragma once

#include "RelayoCore/CUPS/CUPSQueue.hpp"
#include "RelayoCore/CUPS/PPD.hpp"

#include <cups/ipp.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace relayo {

// Reading the installed print queues from the local scheduler.
namespace CUPSPrinters {

using PPDReader = std::function<std::optional<PPD>(const std::string& queue)>;

// Every installed queue; an empty list when CUPS has no printers, nothing
// when the scheduler does not answer or refuses.
std::optional<std::vector<CUPSQueue>> installedQueues();

// The queues of one CUPS-Get-Printers response, in its order.
std::vector<CUPSQueue> queues(ipp_t* response, const PPDReader& readPPD);

// The first usable custom-size range of a "media-size-supported" attribute.
std::optional<CUPSQueue::SizeRange> sizeRange(ipp_attribute_t* mediaSizeSupported);

}  // namespace CUPSPrinters

}  // namespace relayo
