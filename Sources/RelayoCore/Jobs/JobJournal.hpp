#pragma once

#include "Platform/Clock.hpp"
#include "RelayoCore/InstanceLock.hpp"
#include "RelayoCore/Support/PrintLog.hpp"
#include "RelayoCore/Jobs/JobRecord.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace relayo {

// Every label job the agent took, kept in memory by id and in one JSON
// file, so that after a restart each unfinished job goes on where it
// stood. Used on one thread only.
class JobJournal {
public:
    // Loads the file; settled records 30 days old are forgotten. Only a
    // missing file means an empty journal: a file that cannot be read or
    // does not decode is moved aside as "<name>.unreadable-<seconds>", and
    // when loading left out any record, the loaded bytes are kept under
    // that name before the first rewrite. Holds a lock on "<file>.lock" for
    // its life when the lock file can be made: throws InstanceLock::Failure
    // only when another journal (in this process or another) uses the file.
    JobJournal(std::filesystem::path file, platform::Date now);

    const std::filesystem::path& file() const { return file_; }
    const std::map<std::string, JobRecord>& records() const { return records_; }

    // Stores the record under its id and rewrites the whole file at once,
    // in a private folder. A failure is written to the system log; the
    // record stays in memory and the next save that succeeds writes it.
    void save(const JobRecord& record);

    // Called with each record saved, once it is stored, whether or not the
    // file could be written: a host shows its jobs' progress through it.
    void observeSaves(std::function<void(const JobRecord&)> observer) { saveObserver_ = std::move(observer); }

    // The agent's print log of the last 30 days, newest first.
    std::vector<PrintLogEntry> printLog(platform::Date now) const { return agentPrintLog(records_, now); }

private:
    void load(platform::Date now);
    void moveAside();
    void writeFile();

    std::filesystem::path file_;
    std::optional<InstanceLock> lock_;
    std::filesystem::path asideFile_;
    std::map<std::string, JobRecord> records_;
    // An undecodable file that could not be moved aside: saving would
    // destroy it, so saves fail until it is moved. The error says why.
    std::optional<std::string> unmovedFile_;
    // Loaded bytes of which some records were left out, to keep aside
    // before the file is first rewritten.
    std::optional<std::string> bytesToKeep_;
    std::function<void(const JobRecord&)> saveObserver_;
};

}  // namespace relayo
