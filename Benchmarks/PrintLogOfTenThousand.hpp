#pragma once

#include "Platform/Clock.hpp"
#include "PlumeoCore/PrintLog.hpp"

#include <string>

namespace benchmarks {

constexpr int recordsInTheLog = 10'000;

// The moment the measurements take as now.
platform::Date logNow();

// A print of "Invoice <number>.pdf" to Office Laser, sent as job <number>.
plumeo::PrintRecord printRecord(platform::Date time, int number);

// The lines of a log of 10,000 such records, one every two minutes going
// back from now: all within the 30 days the log keeps.
const std::string& recentLogLines();

}  // namespace benchmarks
