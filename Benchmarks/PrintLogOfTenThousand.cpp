#include "PrintLogOfTenThousand.hpp"

#include <chrono>

namespace benchmarks {

platform::Date logNow() {
    static const platform::Date now = *platform::parseISO8601("2025-06-18T12:00:00Z");
    return now;
}

plumeo::PrintRecord printRecord(platform::Date time, int number) {
    return plumeo::PrintRecord{time, "Invoice " + std::to_string(number) + ".pdf", "Office Laser", "Office_Laser", 3, 1,
                               plumeo::PrintRecord::Outcome::sent(number), true};
}

const std::string& recentLogLines() {
    static const std::string lines = [] {
        std::string text;
        for (int number = 0; number < recordsInTheLog; ++number) {
            text += printRecord(logNow() - std::chrono::minutes(2) * (recordsInTheLog - number), number).line();
        }
        return text;
    }();
    return lines;
}

}  // namespace benchmarks
