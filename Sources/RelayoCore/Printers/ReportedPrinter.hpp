#pragma once

#include "RelayoCore/CUPS/CUPSQueue.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relayo {

// One printer of this machine as the store service is told of it: made from
// an installed queue, with its texts cleaned and its lists bounded, so that
// the server never has to refuse the list for its shape. Sizes are in
// millimetres.
struct ReportedPrinter {
    enum class State { online, offline };

    struct Paper {
        std::string name;  // the PWG media name
        std::optional<double> widthMm;
        std::optional<double> heightMm;
        std::optional<std::string> displayName;
        friend bool operator==(const Paper&, const Paper&) = default;
    };

    struct CustomSizeRange {
        double minWidthMm = 0;
        double maxWidthMm = 0;
        double minHeightMm = 0;
        double maxHeightMm = 0;
        friend bool operator==(const CustomSizeRange&, const CustomSizeRange&) = default;
    };

    std::string queue;
    std::string name;  // the queue's description, else its name
    State state = State::online;
    bool airPrint = false;
    std::vector<Paper> papers;
    std::optional<CustomSizeRange> customSize;
    std::optional<std::string> driver;  // the make and model

    friend bool operator==(const ReportedPrinter&, const ReportedPrinter&) = default;

    // The limits the server holds the list to.
    static constexpr size_t mostPrinters = 100;
    static constexpr size_t mostPapers = 500;
    static constexpr size_t longestQueueName = 127;
    static constexpr size_t longestPaperName = 128;  // UTF-16 units
    static constexpr size_t longestText = 200;       // UTF-16 units

    // The queues the server can take: those whose name is 1 to 127 ASCII
    // letters, digits, "_", ".", "-" or "@", the first of each name, at most
    // 100 of them, in order.
    static std::vector<ReportedPrinter> report(const std::vector<CUPSQueue>& queues);

    // Whether the server takes the queue name.
    static bool isReportableQueueName(std::string_view name);

    // The printer of one queue whose name the server takes.
    static ReportedPrinter fromQueue(const CUPSQueue& queue);
};

}  // namespace relayo
