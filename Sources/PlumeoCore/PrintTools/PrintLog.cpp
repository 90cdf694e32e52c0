#include "PlumeoCore/PrintTools/PrintLog.hpp"

#include "Platform/FileSystem.hpp"
#include "PlumeoCore/Conversation/LocalFiles.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>

namespace plumeo {

bool operator==(const PrintRecord::Outcome& left, const PrintRecord::Outcome& right) {
    if (left.kind != right.kind) return false;
    switch (left.kind) {
        case PrintRecord::Outcome::Kind::sent:
        case PrintRecord::Outcome::Kind::cancelledAfterSending:
            return left.jobId == right.jobId;
        case PrintRecord::Outcome::Kind::failed:
            return left.reason == right.reason;
        case PrintRecord::Outcome::Kind::cancelled:
            return true;
    }
    return true;
}

PrintRecord PrintRecord::from(platform::Date time, const PrintPlan& plan, Outcome result, bool userWasAsked) {
    return PrintRecord{time,       plan.file.name(), plan.printer,     plan.queue,
                       plan.pages, plan.copies,      std::move(result), userWasAsked};
}

std::optional<long long> PrintRecord::jobId() const {
    switch (result.kind) {
        case Outcome::Kind::sent:
        case Outcome::Kind::cancelledAfterSending:
            return result.jobId;
        case Outcome::Kind::failed:
        case Outcome::Kind::cancelled:
            return std::nullopt;
    }
    return std::nullopt;
}

JSONValue PrintRecord::json() const {
    JSONValue::Object members{
        {"copies", copies},
        {"file", file},
        {"pages", pages},
        {"printer", printer},
        {"queue", queue},
        {"time", platform::iso8601(time)},
    };
    if (!userWasAsked) members.emplace("notAsked", true);
    switch (result.kind) {
        case Outcome::Kind::sent:
            members.emplace("result", "sent");
            members.emplace("jobId", result.jobId);
            break;
        case Outcome::Kind::cancelledAfterSending:
            members.emplace("result", "cancelled");
            members.emplace("jobId", result.jobId);
            break;
        case Outcome::Kind::failed:
            members.emplace("result", "failed");
            members.emplace("reason", result.reason);
            break;
        case Outcome::Kind::cancelled:
            members.emplace("result", "cancelled");
            break;
    }
    return JSONValue(std::move(members));
}

std::string PrintRecord::line() const {
    std::string text = JSONEncoder::wire().encode(json());
    text.push_back('\n');
    return text;
}

namespace {

// A member that is there and not null; a null member counts as missing.
const JSONValue* present(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object.member(key);
    return value == nullptr || value->isNull() ? nullptr : value;
}

const std::string* string(const JSONValue& object, std::string_view key) {
    const JSONValue* value = present(object, key);
    return value ? value->string() : nullptr;
}

// A whole number within the range of a 64-bit integer.
std::optional<long long> integer(const JSONValue* value) {
    return value ? value->integer() : std::nullopt;
}

}  // namespace

std::optional<PrintRecord> PrintRecord::read(std::string_view line) {
    const auto value = JSONValue::decode(line);
    if (!value || value->object() == nullptr) return std::nullopt;

    const std::string* time = string(*value, "time");
    const std::string* file = string(*value, "file");
    const std::string* printer = string(*value, "printer");
    const std::string* queue = string(*value, "queue");
    const auto pages = integer(present(*value, "pages"));
    const auto copies = integer(present(*value, "copies"));
    const std::string* result = string(*value, "result");
    if (!time || !file || !printer || !queue || !pages || !copies || !result) return std::nullopt;
    const auto date = platform::parseISO8601(*time);
    if (!date) return std::nullopt;

    Outcome outcome;
    if (*result == "sent") {
        const auto jobId = integer(present(*value, "jobId"));
        if (!jobId) return std::nullopt;
        outcome = Outcome::sent(*jobId);
    } else if (*result == "cancelled") {
        const JSONValue* jobIdMember = present(*value, "jobId");
        if (jobIdMember == nullptr) {
            outcome = Outcome::cancelled();
        } else {
            const auto jobId = integer(jobIdMember);
            if (!jobId) return std::nullopt;
            outcome = Outcome::cancelledAfterSending(*jobId);
        }
    } else if (*result == "failed") {
        const std::string* reason = string(*value, "reason");
        if (!reason) return std::nullopt;
        outcome = Outcome::failed(*reason);
    } else {
        return std::nullopt;
    }

    bool userWasAsked = true;
    if (const JSONValue* notAsked = present(*value, "notAsked")) {
        if (notAsked->boolean() == nullptr) return std::nullopt;
        userWasAsked = !*notAsked->boolean();
    }

    return PrintRecord{*date, *file, *printer, *queue, *pages, *copies, std::move(outcome), userWasAsked};
}

PrintLog PrintLog::standard() { return PrintLog{LocalFiles::prints()}; }

std::filesystem::path PrintLog::lockFile() const { return std::filesystem::path(file.string() + ".lock"); }

namespace {

// The exclusive lock of the log's lock file, held while the object lives;
// closing the descriptor releases it.
class ExclusiveLock {
public:
    explicit ExclusiveLock(const std::filesystem::path& lockFile)
        : descriptor_(platform::openRegularFileForWriting(lockFile, O_RDWR, 0600)) {
        // Another change may hold the lock for as long as it takes to
        // rewrite the log: wait for it.
        while (::flock(descriptor_.get(), LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), lockFile.string());
        }
    }

private:
    platform::OwnedDescriptor descriptor_;
};

// The non-empty lines of the log, each with its exact bytes and without its
// line feed.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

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

// Where the first line from the start of the log that stays begins: one
// whose record is later than the cut-off. Records are appended in the
// order of their times, so those before it are the old ones; the looking
// stops there, and whatever follows is kept, a record out of order (the
// clock set back meanwhile) included, until the records before it age.
std::uintmax_t firstKept(int descriptor, std::uintmax_t size, platform::Date cutOff) {
    const auto stays = [&](std::string_view line) {
        const auto record = PrintRecord::read(line);
        return record && record->time > cutOff;
    };
    std::uintmax_t position = 0;  // where the line looked at begins
    std::size_t length = 64 * 1024;
    while (position < size) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uintmax_t>(length, size - position));
        const std::string text = readAt(descriptor, position, wanted);
        // A file cut short meanwhile ends where the reading did.
        if (text.size() < wanted) size = position + text.size();

        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            if (end > start && stays(std::string_view(text).substr(start, end - start))) return position + start;
        }
        if (position + text.size() == size) {
            // The last line, without its line feed.
            if (start < text.size() && stays(std::string_view(text).substr(start))) return position + start;
            return size;
        }
        // A line longer than the block is read again whole.
        if (start == 0) length *= 2;
        position += start;
    }
    return position;
}

// Whether the number, given as its decimal text, may be the value of a
// member on the line: that text after a colon (blanks allowed) and then the end of a number. Every
// line that reads back with that number as a member has it so; decoding
// weeds out the others, such as a file name holding the text.
bool mayHoldNumber(std::string_view line, std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    for (auto at = line.find(text); at != std::string_view::npos; at = line.find(text, at + 1)) {
        const auto head = line.substr(0, at);
        const auto before = head.find_last_not_of(blanks);
        if (before == std::string_view::npos || head[before] != ':') continue;
        const auto tail = line.substr(at + text.size());
        const auto after = tail.find_first_not_of(blanks);
        if (after == std::string_view::npos || std::string_view(",}.eE").find(tail[after]) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// The line's record when it is that job's: sent under its number (`text`
// is its decimal text), or also cancelled after sending when that counts.
// Only a line that may hold the number is decoded.
std::optional<PrintRecord> recordOfJob(std::string_view line, long long jobId, std::string_view text,
                                       bool cancelledCounts) {
    if (!mayHoldNumber(line, text)) return std::nullopt;
    auto record = PrintRecord::read(line);
    if (!record || record->jobId() != jobId) return std::nullopt;
    if (record->result.kind == PrintRecord::Outcome::Kind::sent || cancelledCounts) return record;
    return std::nullopt;
}

}  // namespace

std::vector<PrintRecord> PrintLog::records() const {
    std::vector<PrintRecord> records;
    const auto text = platform::readWholeFile(file);
    if (!text) return records;
    for (const auto line : splitLines(*text)) {
        if (auto record = PrintRecord::read(line)) records.push_back(std::move(*record));
    }
    return records;
}

namespace {

// The whole lines of a block, from its last back, each without its line
// feed; with `containing`, only the lines that hold that text, found by
// searching the block for it rather than by looking at every line. Gives
// where the block's first line, which may have begun in the block before,
// ends; or nothing when `take` asked for no more lines.
std::optional<std::size_t> blockLinesFromEnd(std::string_view text, std::string_view containing,
                                             const std::function<bool(std::string_view line)>& take) {
    const auto first = text.find('\n');
    if (first == std::string_view::npos) return text.size();
    const auto give = [&](std::size_t start, std::size_t end) {
        return end == start || take(text.substr(start, end - start));
    };
    if (containing.empty()) {
        std::size_t end = text.size();
        for (std::size_t newline; end > first && (newline = text.rfind('\n', end - 1)) != std::string_view::npos;
             end = newline) {
            if (!give(newline + 1, end)) return std::nullopt;
        }
        return first;
    }
    // The lines holding the text, in order, then given from the last.
    // glibc's memmem skips through text far faster than a search for the
    // text's first character, which digits share with every date.
    const auto find = [&](std::size_t from) {
        const void* at = ::memmem(text.data() + from, text.size() - from, containing.data(), containing.size());
        return at == nullptr ? std::string_view::npos
                             : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
    };
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    for (auto at = find(first + 1); at != std::string_view::npos;) {
        const auto start = text.rfind('\n', at) + 1;
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(start, end);
        at = end == text.size() ? std::string_view::npos : find(end + 1);
    }
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (!give(line->first, line->second)) return std::nullopt;
    }
    return first;
}

}  // namespace

void linesFromEnd(const std::filesystem::path& file, std::size_t limit,
                  const std::function<bool(std::string_view line)>& take, std::string_view containing) {
    platform::OwnedDescriptor descriptor;
    struct stat status {};
    try {
        descriptor = platform::openRegularFileForReading(file);
    } catch (const std::system_error&) {
        return;
    }
    if (::fstat(descriptor.get(), &status) != 0) return;

    // Appends after this point are left for the next reading.
    const auto size = static_cast<std::uintmax_t>(status.st_size);
    const std::uintmax_t floor = size > limit ? size - limit : 0;
    std::uintmax_t position = size;
    std::string pending;  // the start of the line read last, before `position`
    while (position > floor) {
        constexpr std::uintmax_t block = 64 * 1024;
        const auto length = static_cast<std::size_t>(std::min(block, position - floor));
        position -= length;
        std::string text = readAt(descriptor.get(), position, length);
        // A failed read, or a file cut short meanwhile (rewrites replace it,
        // so only a stranger's hand does that): nothing more to give.
        if (text.size() < length) return;
        text.append(pending);

        const auto firstLineEnd = blockLinesFromEnd(text, containing, take);
        if (!firstLineEnd) return;
        pending = text.substr(0, *firstLineEnd);
    }
    // A line that begins before the limit is not whole.
    if (position == 0 && !pending.empty() && pending.find(containing) != std::string::npos) take(pending);
}

std::vector<PrintRecord> PrintLog::newest(std::size_t count) const {
    std::vector<PrintRecord> records;
    if (count == 0) return records;
    linesFromEnd(file, newestReadLimit, [&](std::string_view line) {
        if (auto record = PrintRecord::read(line)) records.push_back(std::move(*record));
        return records.size() < count;
    });
    std::reverse(records.begin(), records.end());
    return records;
}

std::optional<PrintRecord> PrintLog::newestOfJob(long long jobId) const {
    std::optional<PrintRecord> found;
    const std::string text = std::to_string(jobId);
    linesFromEnd(
        file, std::numeric_limits<std::size_t>::max(),
        [&](std::string_view line) {
            found = recordOfJob(line, jobId, text, true);
            return !found;
        },
        text);
    return found;
}

void PrintLog::change(const std::optional<PrintRecord>& record, platform::Date cutOff) const {
    const ExclusiveLock lock(lockFile());
    const std::string newLine = record ? record->line() : std::string{};

    // A log that cannot be opened counts as empty.
    platform::OwnedDescriptor log;
    try {
        log = platform::openRegularFileForReading(file);
    } catch (const std::system_error&) {
    }
    struct stat status {};
    const std::uintmax_t size =
        log && ::fstat(log.get(), &status) == 0 ? static_cast<std::uintmax_t>(status.st_size) : 0;
    // What is kept is rewritten only from bytes read whole: a read that
    // fails must not cost the log its records.
    const auto readWhole = [&](std::uintmax_t from) {
        auto bytes = readAt(log.get(), from, static_cast<std::size_t>(size - from));
        if (bytes.size() != size - from) throw std::system_error(EIO, std::generic_category(), file.string());
        return bytes;
    };

    const std::uintmax_t keptFrom = size == 0 ? 0 : firstKept(log.get(), size, cutOff);
    if (keptFrom == 0 && (size == 0 || readWhole(size - 1) == "\n")) {
        // One write of the whole line: a reader sees all of it or none.
        if (record) platform::appendInOneWrite(file, newLine, 0600);
        return;
    }

    std::string contents = readWhole(keptFrom);
    if (!contents.empty() && contents.back() != '\n') contents.push_back('\n');
    contents.append(newLine);
    platform::replaceFile(file, contents, 0600);
}

void PrintLog::add(const PrintRecord& record) const {
    platform::createFolders(file.parent_path(), 0700);
    change(record, record.time - kept);
}

void PrintLog::dropOld(platform::Date now) const {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return;
    change(std::nullopt, now - kept);
}

void PrintLog::markCancelled(long long jobId) const {
    const ExclusiveLock lock(lockFile());

    const auto text = platform::readWholeFile(file);
    if (!text) return;
    const auto lines = splitLines(*text);

    // Only the lines after the match that may hold the number need reading:
    // the rest keep their bytes.
    std::optional<size_t> match;
    std::optional<PrintRecord> matched;
    const std::string number = std::to_string(jobId);
    for (size_t index = lines.size(); index-- > 0;) {
        if ((matched = recordOfJob(lines[index], jobId, number, false))) {
            match = index;
            break;
        }
    }
    if (!match) return;

    matched->result = PrintRecord::Outcome::cancelledAfterSending(jobId);
    const std::string replacement = matched->line();

    std::string contents;
    contents.reserve(text->size() + replacement.size());
    for (size_t index = 0; index < lines.size(); ++index) {
        if (index == *match) {
            contents.append(replacement);
        } else {
            contents.append(lines[index]);
            contents.push_back('\n');
        }
    }
    platform::replaceFile(file, contents, 0600);
}

}  // namespace plumeo
