/*
 * Starts one scheduler on the first call, points this process at it, and adds queues whenever a
 * call asks for more than it holds. The running count is kept between calls, so no queue is added
 * twice.
 */
#include "QueuesOnPrivateScheduler.hpp"

#include "Platform/FileSystem.hpp"

#include <cups/cups.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

namespace benchmarks {

namespace {

const std::string ppd = R"PPD(*PPD-Adobe: "4.3"
*ModelName: "Benchmark Printer"
*NickName: "Benchmark Printer"
*APAirPrint: True
*OpenUI *PageSize/Media Size: PickOne
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595.28 841.89]>>setpagedevice"
*PageSize Letter/US Letter: "<</PageSize[612 792]>>setpagedevice"
*PageSize w288h432/4 × 6 Label: "<</PageSize[288 432]>>setpagedevice"
*CloseUI: *PageSize
*PaperDimension A4/A4: "595.28 841.89"
*PaperDimension Letter/US Letter: "612 792"
*PaperDimension w288h432/4 × 6 Label: "288 432"
)PPD";

// Counts Office too, and so is also the number in the next queue's name.
int added = 0;

}  // namespace

testing_support::TestScheduler& schedulerWithQueues(int count) {
    static const auto started = [] {
        auto made = std::make_unique<testing_support::TestScheduler>();
        made->addEmulatedPrinter("Office",
                                 *platform::readWholeFile(testing_support::supportFolder() /
                                                          "emulated-printer-attributes.txt"));
        added = 1;
        for (const auto& [name, value] : made->clientEnvironment()) {
            // Names without a value are left as they stand in this environment.
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
        }
        cupsSetServer(made->socket().c_str());
        return made;
    }();
    // PPD queues are cheap to add: lpadmin stores the PPD, nothing is started.
    for (; added < std::max(count, queueCount); ++added) {
        // A first call for 20 adds Queue_1 to Queue_19; a later one for 50 adds Queue_20 to
        // Queue_49, and a smaller count adds none.
        started->addQueueWithPPD("Queue_" + std::to_string(added), ppd);
    }
    return *started;
}

int queuesOnScheduler() { return added; }

}  // namespace benchmarks
