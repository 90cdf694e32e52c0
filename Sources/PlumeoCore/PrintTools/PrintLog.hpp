#pragma once

#include "Platform/Clock.hpp"
#include "PlumeoCore/Conversation/JSONValue.hpp"
#include "PlumeoCore/PrintTools/LogLines.hpp"
#include "PlumeoCore/PrintTools/PrintPlan.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plumeo {

// One print that an AI client asked for, as the print log keeps it.
struct PrintRecord {
    // What became of the print.
    struct Outcome {
        enum class Kind {
            sent,                   // jobId: CUPS took the job under that number
            cancelledAfterSending,  // jobId: sent, then cancelled through cancel_job
            failed,                 // reason: stopped after the person accepted, or refused by CUPS
            cancelled,              // the person declined, or the question ran out of time
        };

        Kind kind = Kind::cancelled;
        long long jobId = 0;  // for sent and cancelledAfterSending only
        std::string reason;   // for failed only

        static Outcome sent(long long jobId) { return {Kind::sent, jobId, {}}; }
        static Outcome cancelledAfterSending(long long jobId) { return {Kind::cancelledAfterSending, jobId, {}}; }
        static Outcome failed(std::string reason) { return {Kind::failed, 0, std::move(reason)}; }
        static Outcome cancelled() { return {Kind::cancelled, 0, {}}; }

        // Only the payload of the case counts.
        friend bool operator==(const Outcome& left, const Outcome& right);
    };

    platform::Date time;
    std::string file;     // the PDF's file name, without its folder
    std::string printer;  // the printer's name as the person sees it
    std::string queue;    // the CUPS queue
    long long pages = 0;
    long long copies = 1;
    Outcome result;
    bool userWasAsked = true;  // false when the no-ask rule sent it without a question

    static PrintRecord from(platform::Date time, const PrintPlan& plan, Outcome result, bool userWasAsked);

    // The job number of a sent or cancelled-after-sending print.
    std::optional<long long> jobId() const;

    // The record as the log's JSON object: the time in whole seconds,
    // "notAsked" only when the person was not asked, "jobId" and "reason"
    // only for the outcomes that have them.
    JSONValue json() const;
    // That object in its wire form followed by one line feed. Throws
    // JSONEncodingError when it cannot be encoded.
    std::string line() const;
    // A record from one line of the log (without its line feed); nothing
    // when a member is missing or of the wrong type, or "result" is not
    // one the log writes.
    static std::optional<PrintRecord> read(std::string_view line);

    friend bool operator==(const PrintRecord&, const PrintRecord&) = default;
};

// The prints of the last 30 days, one JSON line each, shared by every print
// program and the menu-bar app. Every change holds an exclusive flock on a
// lock file beside the log; reading takes no lock, since appends write one
// whole line at once and rewrites replace the file in one step.
struct PrintLog {
    std::filesystem::path file;

    static PrintLog standard();

    // How long records stay: 30 days.
    static constexpr std::chrono::seconds kept{2'592'000};

    // The log's path with ".lock" added; never removed.
    std::filesystem::path lockFile() const;

    // Every line that reads back as a record, in file order; nothing for a
    // log that is missing or cannot be read. A line longer than
    // longestLogLine is no record, and is never held whole.
    std::vector<PrintRecord> records() const;
    // The last `count` lines that read back as records, in file order: what
    // `records()` ends with, read from the end of the log and never more
    // than its last `newestReadLimit` bytes, so that a log grown large (or
    // lines that do not read back) cost no more than that.
    std::vector<PrintRecord> newest(std::size_t count) const;
    // Far more than the few records the menu shows, each a few hundred bytes.
    static constexpr std::size_t newestReadLimit = 1024 * 1024;

    // The newest record of a print sent as that job, cancelled afterwards
    // or not: read from the end of the log, however far back it is,
    // decoding only the lines that may hold the number, and stepping over
    // lines too long to be records without holding them. Nothing for a log
    // that is missing or cannot be read.
    std::optional<PrintRecord> newestOfJob(long long jobId) const;

    // Records the print, and keeps of the log only the lines that read back
    // as records later than 30 days before it, wherever they stand: one pass
    // over the log, which is rewritten in its place when a line goes and
    // appended to otherwise. Creates the log's folder (0700) when missing.
    // Throws std::system_error with the error of the step that failed.
    void add(const PrintRecord& record) const;

    // Drops the records that are not later than 30 days before the time,
    // looked for from the oldest on up to the first that stays: records are
    // appended in the order of their times, so that costs the old records
    // alone, and the next `add` drops whatever stays behind that one (a
    // record out of order, a line that does not read back). A rewrite
    // leaves out lines too long to be records. Does nothing when the log
    // does not exist, and leaves the file untouched when nothing is
    // dropped. Throws std::system_error.
    void dropOld(platform::Date now) const;

    // Turns the newest record "sent" with that job number into
    // "cancelled after sending". Every other line keeps its bytes, read and
    // written a block at a time. Throws std::system_error.
    void markCancelled(long long jobId) const;

private:
    // How far a change looks for lines to drop.
    enum class Reach { wholeLog, upToFirstKept };
    void change(const std::optional<PrintRecord>& record, platform::Date cutOff, Reach reach) const;
};

}  // namespace plumeo
