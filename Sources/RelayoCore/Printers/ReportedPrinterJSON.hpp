#pragma once

#include "RelayoCore/Printers/ReportedPrinter.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace relayo {

// The printers in the form the server reads: every key is written, an
// absent value as null; the state as "online" or "offline".
void to_json(nlohmann::json& json, ReportedPrinter::State state);
void to_json(nlohmann::json& json, const ReportedPrinter::Paper& paper);
void to_json(nlohmann::json& json, const ReportedPrinter::CustomSizeRange& range);
void to_json(nlohmann::json& json, const ReportedPrinter& printer);

// The body that reports the printers: {"printers": [...]}.
nlohmann::json printersBody(const std::vector<ReportedPrinter>& printers);

}  // namespace relayo
