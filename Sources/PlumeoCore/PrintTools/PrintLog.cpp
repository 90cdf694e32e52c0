#include "PlumeoCore/PrintTools/PrintLog.hpp"

#include "Platform/FileSystem.hpp"
#include "PlumeoCore/Conversation/LocalFiles.hpp"
#include "PlumeoCore/PrintTools/LogLines.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

namespace {

// The log open for reading, and its size: none and 0 when it is missing or
// cannot be opened, which counts as empty.
struct OpenLog {
    platform::OwnedDescriptor descriptor;
    std::uintmax_t size = 0;

    explicit OpenLog(const std::filesystem::path& file) {
        try {
            descriptor = platform::openRegularFileForReading(file);
        } catch (const std::system_error&) {
            return;
        }
        struct stat status {};
        if (::fstat(descriptor.get(), &status) == 0) size = static_cast<std::uintmax_t>(status.st_size);
    }

    // Every line from `from` up to `to`, read whole: what a change keeps is
    // written only from bytes that were read, so a read that fails must not
    // cost the log its records.
    void lines(const std::filesystem::path& file, std::uintmax_t from, std::uintmax_t to,
               const std::function<bool(const FileLine& line)>& take) const {
        if (to > from && !linesFromStart(descriptor.get(), from, to, take)) {
            throw std::system_error(EIO, std::generic_category(), file.string());
        }
    }

    bool endsWithLineFeed() const {
        char last = '\n';
        return size == 0 || (::pread(descriptor.get(), &last, 1, static_cast<off_t>(size - 1)) == 1 && last == '\n');
    }
};

// Adds a line that reads back to a rewrite, with its line feed.
bool copyTo(platform::Replacement& rewrite, const FileLine& line) {
    if (line.text) {
        rewrite.write(*line.text);
        rewrite.write("\n");
    }
    return true;
}

}  // namespace

std::vector<PrintRecord> PrintLog::records() const {
    std::vector<PrintRecord> records;
    const OpenLog log(file);
    if (!log.descriptor) return records;
    linesFromStart(log.descriptor.get(), 0, log.size, [&](const FileLine& line) {
        if (line.text) {
            if (auto record = PrintRecord::read(*line.text)) records.push_back(std::move(*record));
        }
        return true;
    });
    return records;
}

std::vector<PrintRecord> PrintLog::newest(std::size_t count) const {
    std::vector<PrintRecord> records;
    if (count == 0) return records;
    linesFromEnd(file, newestReadLimit, [&](const FileLine& line) {
        if (auto record = PrintRecord::read(*line.text)) records.push_back(std::move(*record));
        return records.size() < count;
    });
    std::reverse(records.begin(), records.end());
    return records;
}

std::optional<PrintRecord> PrintLog::newestOfJob(long long jobId) const {
    std::optional<PrintRecord> found;
    const std::string text = std::to_string(jobId);
    linesFromEnd(
        file, std::numeric_limits<std::uintmax_t>::max(),
        [&](const FileLine& line) {
            found = recordOfJob(*line.text, jobId, text, true);
            return !found;
        },
        text);
    return found;
}

void PrintLog::change(const std::optional<PrintRecord>& record, platform::Date cutOff, Reach reach) const {
    const ExclusiveLock lock(lockFile());
    const std::string newLine = record ? record->line() : std::string{};
    const OpenLog log(file);
    const auto stays = [&](const FileLine& line) {
        if (!line.text) return false;
        const auto read = PrintRecord::read(*line.text);
        return read && read->time > cutOff;
    };

    // Made at the first line that goes, from the lines before it, which all
    // stay.
    std::optional<platform::Replacement> rewrite;
    const auto startRewrite = [&](std::uintmax_t upTo) {
        rewrite.emplace(file, 0600);
        log.lines(file, 0, upTo, [&](const FileLine& line) { return copyTo(*rewrite, line); });
    };
    if (reach == Reach::wholeLog) {
        log.lines(file, 0, log.size, [&](const FileLine& line) {
            const bool kept = stays(line);
            if (!kept && !rewrite) startRewrite(line.start);
            if (kept && rewrite) copyTo(*rewrite, line);
            return true;
        });
    } else {
        // Records are appended in the order of their times, so those before
        // the first that stays are the old ones; the looking stops there.
        std::optional<std::uintmax_t> firstKept;
        bool dropped = false;
        log.lines(file, 0, log.size, [&](const FileLine& line) {
            if (stays(line)) firstKept = line.start;
            dropped = dropped || !firstKept;
            return !firstKept;
        });
        // Whatever follows is kept, a record out of order or a line that does
        // not read back included, unless it is too long to be a record.
        if (dropped || !log.endsWithLineFeed()) {
            startRewrite(0);
            if (firstKept) log.lines(file, *firstKept, log.size, [&](const FileLine& line) { return copyTo(*rewrite, line); });
        }
    }

    if (!rewrite && log.endsWithLineFeed()) {
        // One write of the whole line: a reader sees all of it or none.
        if (record) platform::appendInOneWrite(file, newLine, 0600);
        return;
    }
    if (!rewrite) startRewrite(log.size);
    rewrite->write(newLine);
    rewrite->commit();
}

void PrintLog::add(const PrintRecord& record) const {
    platform::createFolders(file.parent_path(), 0700);
    change(record, record.time - kept, Reach::wholeLog);
}

void PrintLog::dropOld(platform::Date now) const {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return;
    change(std::nullopt, now - kept, Reach::upToFirstKept);
}

void PrintLog::markCancelled(long long jobId) const {
    const ExclusiveLock lock(lockFile());
    const OpenLog log(file);
    if (!log.descriptor) return;

    // Only the lines after the match that may hold the number are read.
    std::optional<std::uintmax_t> match;  // where the line begins
    std::optional<PrintRecord> matched;
    const std::string number = std::to_string(jobId);
    linesFromEnd(
        log.descriptor.get(), log.size, std::numeric_limits<std::uintmax_t>::max(),
        [&](const FileLine& line) {
            if ((matched = recordOfJob(*line.text, jobId, number, false))) match = line.start;
            return !matched;
        },
        number);
    if (!match) return;
    matched->result = PrintRecord::Outcome::cancelledAfterSending(jobId);

    // Every other line keeps its bytes, one too long to be a record too.
    platform::Replacement rewrite(file, 0600);
    log.lines(file, 0, log.size, [&](const FileLine& line) {
        if (line.start == *match) {
            rewrite.write(matched->line());
        } else {
            if (line.text) {
                rewrite.write(*line.text);
            } else {
                rewrite.copy(log.descriptor.get(), line.start, line.end);
            }
            rewrite.write("\n");
        }
        return true;
    });
    rewrite.commit();
}

}  // namespace plumeo
