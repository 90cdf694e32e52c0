#pragma once

#include "Platform/Clock.hpp"
#include "PrivateFolder.hpp"
#include "PlumeoCore/PrintTools/PrintLog.hpp"

#include <filesystem>
#include <string>

namespace benchmarks {

constexpr int recordsInTheLog = 10'000;

// The moment the measurements take as now.
platform::Date logNow();

// A print of "Invoice <number>.pdf" to Office Laser, sent as job <number>.
plumeo::PrintRecord printRecord(platform::Date time, int number);

// The lines of a log of `count` such records, numbered from 0, one every
// twenty seconds going back from `now`: all within the 30 days the log
// keeps, up to more than 100,000 records.
std::string recentLogLinesOf(int count, platform::Date now);

// Those of 10,000 records going back from logNow().
const std::string& recentLogLines();

// Writes the log afresh under another name, synced, and renames it into
// place, as a rewrite would; truncating the file in place instead, or
// leaving its write back to the kernel, would write it to disk in the
// middle of the next measurement.
void layDown(const std::filesystem::path& file, const std::string& contents);

}  // namespace benchmarks
