#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace plumeo {

// The longest line the print log's readers look at. No record comes near
// it (a few hundred bytes, a failure's reason a few KB): a longer line is
// damage, reads back as no record, and is never held whole, however long it
// is. Runs of a sparse file that were never written (holes, read as NUL
// bytes) are stepped over without being read.
inline constexpr std::size_t longestLogLine = 64 * 1024;

// One non-empty line of a file: where it begins, where it ends (at its line
// feed, or where the reading ends for a last line without one), and its
// bytes without the line feed, absent for a line longer than longestLogLine.
struct FileLine {
    std::uintmax_t start = 0;
    std::uintmax_t end = 0;
    std::optional<std::string_view> text;
};

// Gives `take` the non-empty lines of the open file from `from`, where a
// line begins, up to `to`, in order, until it returns false. False when a
// read failed or the file ended before `to`.
bool linesFromStart(int descriptor, std::uintmax_t from, std::uintmax_t to,
                    const std::function<bool(const FileLine& line)>& take);

// Gives `take` the non-empty lines of the open file of that size from the
// last one back, until it returns false; only lines of at most
// longestLogLine bytes, so every line given has its text. Reads at most the
// last `limit` bytes: a line that begins before them is not given. A failed
// read ends the reading. With `containing`, only the lines that hold that
// text (without a line feed) are given, found by searching for it rather
// than by looking at every line.
void linesFromEnd(int descriptor, std::uintmax_t size, std::uintmax_t limit,
                  const std::function<bool(const FileLine& line)>& take, std::string_view containing = {});

// The same for the file at the path, as it is when the reading begins
// (appends after that are left for the next reading); a missing or
// unreadable file has no lines.
void linesFromEnd(const std::filesystem::path& file, std::uintmax_t limit,
                  const std::function<bool(const FileLine& line)>& take, std::string_view containing = {});

}  // namespace plumeo
