/*
 * Builds the text of a print log in memory and puts it on disk, so that a measurement starts from
 * known contents. Records made from a time and a number are joined into lines, which are then
 * written, synced and renamed into place. The fixed moment and the 10,000-record text are each
 * made on first use and kept.
 */
#include "PrintLogOfTenThousand.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

namespace benchmarks {

platform::Date logNow() {
    static const platform::Date now = *platform::parseISO8601("2025-06-18T12:00:00Z");
    return now;
}

plumeo::PrintRecord printRecord(platform::Date time, int number) {
    return plumeo::PrintRecord{time, "Invoice " + std::to_string(number) + ".pdf", "Office Laser", "Office_Laser", 3, 1,
                               plumeo::PrintRecord::Outcome::sent(number), true};
}

std::string recentLogLinesOf(int count, platform::Date now) {
    std::string text;
    for (int number = 0; number < count; ++number) {
        // Oldest first: with a count of 10, number 0 lies 200 seconds before now and number 9 lies
        // 20 seconds before.
        text += printRecord(now - std::chrono::seconds(20) * (count - number), number).line();
    }
    return text;
}

const std::string& recentLogLines() {
    static const std::string lines = recentLogLinesOf(recordsInTheLog, logNow());
    return lines;
}

void layDown(const std::filesystem::path& file, const std::string& contents) {
    // In the same folder as the target, since a rename cannot cross file systems.
    const std::filesystem::path fresh = file.string() + ".fresh";
    const int descriptor = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0) throw std::system_error(errno, std::generic_category(), fresh.string());
    size_t written = 0;
    while (written < contents.size()) {
        const ssize_t count = ::write(descriptor, contents.data() + written, contents.size() - written);
        if (count <= 0) {
            ::close(descriptor);
            throw std::system_error(errno, std::generic_category(), fresh.string());
        }
        // A write may take only part of the bytes, so the next one goes on from here.
        written += static_cast<size_t>(count);
    }
    // On disk before the rename: a write back of many MB still running would
    // be measured with what follows.
    const bool synced = ::fsync(descriptor) == 0;
    ::close(descriptor);
    if (!synced) throw std::system_error(errno, std::generic_category(), fresh.string());
    std::filesystem::rename(fresh, file);
}

}  // namespace benchmarks
