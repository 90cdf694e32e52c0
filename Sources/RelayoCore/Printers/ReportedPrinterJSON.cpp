/*
 * Writes the reported printers as JSON through to_json overloads, which nlohmann::json finds by
 * argument-dependent lookup. Writing one printer therefore also writes its state, papers and
 * custom sizes. The values go out as they stand, neither checked nor shortened here.
 */
#include "RelayoCore/Printers/ReportedPrinterJSON.hpp"

namespace relayo {

namespace {

template <class Value>
nlohmann::json orNull(const std::optional<Value>& value) {
    // Both arms are made json so that the conditional has one type.
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

void to_json(nlohmann::json& json, ReportedPrinter::State state) {
    json = state == ReportedPrinter::State::offline ? "offline" : "online";
}

void to_json(nlohmann::json& json, const ReportedPrinter::Paper& paper) {
    json = {
        {"name", paper.name},
        {"widthMm", orNull(paper.widthMm)},
        {"heightMm", orNull(paper.heightMm)},
        {"displayName", orNull(paper.displayName)},
    };
}

void to_json(nlohmann::json& json, const ReportedPrinter::CustomSizeRange& range) {
    json = {
        {"minWidthMm", range.minWidthMm},
        {"maxWidthMm", range.maxWidthMm},
        {"minHeightMm", range.minHeightMm},
        {"maxHeightMm", range.maxHeightMm},
    };
}

void to_json(nlohmann::json& json, const ReportedPrinter& printer) {
    json = {
        {"queue", printer.queue},
        {"name", printer.name},
        {"state", printer.state},
        {"airPrint", printer.airPrint},
        {"papers", printer.papers},
        {"customSize", orNull(printer.customSize)},
        {"driver", orNull(printer.driver)},
    };
}

nlohmann::json printersBody(const std::vector<ReportedPrinter>& printers) {
    // The doubled braces make an object of one key and value; single braces would make an array of
    // two. No printers give {"printers": []}.
    return {{"printers", printers}};
}

}  // namespace relayo
