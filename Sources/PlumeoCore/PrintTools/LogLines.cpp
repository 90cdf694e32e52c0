#include "PlumeoCore/PrintTools/LogLines.hpp"

#include "Platform/FileSystem.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace plumeo {

namespace {

constexpr std::uintmax_t blockSize = 64 * 1024;

// Up to `length` bytes of the file from `position` on: fewer when it ends
// sooner or a read fails.
std::string readAt(int descriptor, std::uintmax_t position, std::size_t length) {
    std::string text(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        const ssize_t read =
            ::pread(descriptor, text.data() + done, length - done, static_cast<off_t>(position + done));
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) break;
        done += static_cast<std::size_t>(read);
    }
    text.resize(done);
    return text;
}

// The last line feed in the text before `end`: glibc's memrchr goes through
// a long line many bytes at a time.
std::size_t lastLineFeed(std::string_view text, std::size_t end) {
    const void* at = ::memrchr(text.data(), '\n', end);
    return at == nullptr ? std::string_view::npos
                         : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

// Where the hole that holds every byte from `begin` up to `end` begins, no
// earlier than `floor`; nothing when data lies among them. Found by halving:
// a file system tells only where data or a hole comes next.
std::optional<std::uintmax_t> holeStart(int descriptor, std::uintmax_t floor, std::uintmax_t begin,
                                        std::uintmax_t end) {
    const auto onlyHole = [&](std::uintmax_t from) { return platform::dataFrom(descriptor, from, end) == end; };
    if (!onlyHole(begin)) return std::nullopt;
    std::uintmax_t low = floor, high = begin;
    while (low < high) {
        const std::uintmax_t middle = low + (high - low) / 2;
        if (onlyHole(middle)) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return high;
}

// The lines of the text that follow its first line feed (at `first`), from
// the last back, the last one ending where the text ends: `give` gets where
// each begins and ends, until it returns false (then false). With
// `containing`, only the lines that hold it, found by searching the text
// for it: glibc's memmem skips through text far faster than a search for
// the text's first character, which digits share with every date.
bool linesAfterFirst(std::string_view text, std::size_t first, std::string_view containing,
                     const std::function<bool(std::size_t start, std::size_t end)>& give) {
    if (first >= text.size()) return true;
    if (containing.empty()) {
        std::size_t end = text.size();
        for (std::size_t newline; end > first && (newline = lastLineFeed(text, end)) != std::string_view::npos;
             end = newline) {
            if (end > newline + 1 && !give(newline + 1, end)) return false;
        }
        return true;
    }
    const auto find = [&](std::size_t from) {
        const void* at = ::memmem(text.data() + from, text.size() - from, containing.data(), containing.size());
        return at == nullptr ? std::string_view::npos
                             : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
    };
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    for (auto at = find(first + 1); at != std::string_view::npos;) {
        const auto start = lastLineFeed(text, at) + 1;
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(start, end);
        at = end == text.size() ? std::string_view::npos : find(end + 1);
    }
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (!give(line->first, line->second)) return false;
    }
    return true;
}

}  // namespace

bool linesFromStart(int descriptor, std::uintmax_t from, std::uintmax_t to,
                    const std::function<bool(const FileLine& line)>& take) {
    std::string carried;  // the bytes of the line begun in an earlier block, while it is short enough
    std::uintmax_t lineStart = from;
    bool tooLong = false;
    // Gives the line from `lineStart` to `end`, whose bytes in the block
    // are `tail`; false when `take` wants no more.
    const auto give = [&](std::uintmax_t end, std::string_view tail) {
        if (end == lineStart) return true;
        FileLine line{lineStart, end, std::nullopt};
        if (!tooLong && end - lineStart <= longestLogLine) {
            if (carried.empty()) {
                line.text = tail;
            } else {
                carried.append(tail);
                line.text = carried;
            }
        }
        return take(line);
    };

    std::uintmax_t position = from;
    while (position < to) {
        const std::uintmax_t data = platform::dataFrom(descriptor, position, to);
        if (data > position && (tooLong || data - lineStart > longestLogLine)) {
            // A hole that makes the line too long: stepped over unread.
            tooLong = true;
            carried.clear();
            position = data;
            continue;
        }
        const auto length = static_cast<std::size_t>(std::min(blockSize, to - position));
        const std::string block = readAt(descriptor, position, length);
        if (block.size() < length) return false;

        std::size_t start = 0;
        for (std::size_t newline; (newline = block.find('\n', start)) != std::string::npos; start = newline + 1) {
            if (!give(position + newline, std::string_view(block).substr(start, newline - start))) return true;
            carried.clear();
            tooLong = false;
            lineStart = position + newline + 1;
        }
        position += length;
        if (tooLong) continue;
        if (position - lineStart > longestLogLine) {
            tooLong = true;
            carried.clear();
        } else {
            carried.append(block, start);
        }
    }
    // The last line, without its line feed, is all carried.
    give(to, {});
    return true;
}

void linesFromEnd(int descriptor, std::uintmax_t size, std::uintmax_t limit,
                  const std::function<bool(const FileLine& line)>& take, std::string_view containing) {
    const std::uintmax_t floor = size > limit ? size - limit : 0;
    // The line being read back: where it ends, and its bytes from
    // `position` on while it is short enough.
    std::uintmax_t position = size;
    std::uintmax_t pendingEnd = size;
    std::string pending;
    bool tooLong = false;
    const auto give = [&](std::uintmax_t start, std::uintmax_t end, std::string_view text) {
        if (end == start || (!containing.empty() && text.find(containing) == std::string_view::npos)) return true;
        return take(FileLine{start, end, text});
    };
    const auto lengthen = [&](std::string_view bytes, std::uintmax_t start) {
        if (tooLong) return;
        if (pendingEnd - start > longestLogLine) {
            tooLong = true;
            pending.clear();
            pending.shrink_to_fit();
        } else {
            pending.insert(0, bytes);
        }
    };

    // The newest lines are what is looked for most: the first blocks are
    // small, so that a long log costs no more than a short one to find them.
    std::uintmax_t block = 4096;
    while (position > floor) {
        const auto length = static_cast<std::size_t>(std::min(block, position - floor));
        block = std::min(2 * block, blockSize);
        const std::uintmax_t begin = position - length;
        if (const auto hole = holeStart(descriptor, floor, begin, position);
            hole && (tooLong || pendingEnd - *hole > longestLogLine)) {
            // The line runs through a hole that makes it too long.
            tooLong = true;
            pending.clear();
            position = *hole;
            continue;
        }
        const std::string text = readAt(descriptor, begin, length);
        // A failed read, or a file cut short meanwhile (rewrites replace it,
        // so only a stranger's hand does that): nothing more to give.
        if (text.size() < length) return;

        const auto last = lastLineFeed(text, text.size());
        if (last == std::string::npos) {
            lengthen(text, begin);
            position = begin;
            continue;
        }
        // The line read back so far begins after the block's last line feed.
        lengthen(std::string_view(text).substr(last + 1), begin + last + 1);
        if (!tooLong && !give(begin + last + 1, pendingEnd, pending)) return;

        const auto first = text.find('\n');
        const std::string_view whole = std::string_view(text).substr(0, last);
        if (!linesAfterFirst(whole, first, containing, [&](std::size_t start, std::size_t end) {
                return take(FileLine{begin + start, begin + end, whole.substr(start, end - start)});
            })) {
            return;
        }
        // The block's first line may have begun in the block before.
        pendingEnd = begin + first;
        pending.assign(text, 0, first);
        tooLong = false;
        position = begin;
    }
    // A line that begins before the limit is not whole.
    if (position == 0 && !tooLong) give(0, pendingEnd, pending);
}

void linesFromEnd(const std::filesystem::path& file, std::uintmax_t limit,
                  const std::function<bool(const FileLine& line)>& take, std::string_view containing) {
    platform::OwnedDescriptor descriptor;
    try {
        descriptor = platform::openRegularFileForReading(file);
    } catch (const std::system_error&) {
        return;
    }
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0) return;
    linesFromEnd(descriptor.get(), static_cast<std::uintmax_t>(status.st_size), limit, take, containing);
}

}  // namespace plumeo
