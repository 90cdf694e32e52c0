#include "RelayoCore/Jobs/JobJournal.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/SystemLog.hpp"
#include "Platform/Unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <system_error>

namespace relayo {

namespace {

constexpr std::chrono::seconds forgottenAfter{2'592'000};  // 30 days

// About a quarter of a million records: far more than thirty days of one
// computer's labels. A larger file is damage, and is never read whole.
constexpr std::size_t sizeLimit = std::size_t{64} << 20;  // 64 MiB

std::filesystem::path lockFile(const std::filesystem::path& file) { return file.string() + ".lock"; }

std::filesystem::path asideFile(const std::filesystem::path& file, platform::Date now) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    return file.string() + ".unreadable-" + std::to_string(seconds);
}

std::string description(const std::system_error& error) { return platform::repairedUTF8(error.code().message()); }

void logSaveFailure(const std::string& why) {
    platform::writeToSystemLog("Pelmora Relayo could not save its job journal: " + why);
}

}  // namespace

JobJournal::JobJournal(std::filesystem::path file, platform::Date now)
    : file_(std::move(file)), asideFile_(asideFile(file_, now)) {
    try {
        lock_.emplace(lockFile(file_));
    } catch (const InstanceLock::Failure& failure) {
        // Only another journal on the file stops this one. A lock file that
        // cannot be made means a folder that takes no files: the journal
        // runs from memory and each save reports why it could not write.
        if (failure.kind == InstanceLock::Failure::Kind::heldByAnotherCopy) throw;
    }
    load(now);
}

void JobJournal::load(platform::Date now) {
    std::string bytes;
    try {
        bytes = platform::readRegularFile(file_, sizeLimit);
    } catch (const std::system_error& error) {
        // Only a missing file means there is no journal yet; one that is
        // there but cannot be read (too large among the reasons) would be
        // lost at the first save.
        if (error.code().value() != ENOENT) moveAside();
        return;
    }
    const auto journal = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    const auto version = journal.is_object() ? journal.find("version") : journal.end();
    const auto elements = journal.is_object() ? journal.find("records") : journal.end();
    if (version == journal.end() || !version->is_number_integer() || elements == journal.end() ||
        !elements->is_array()) {
        moveAside();
        return;
    }
    bool leftOut = *version != 1;
    for (const nlohmann::json& element : *elements) {
        auto decoded = JobRecord::decode(element);
        auto* record = std::get_if<JobRecord>(&decoded);
        if (!record) {
            leftOut = true;
            continue;
        }
        const platform::Date since = record->settledAt.value_or(record->receivedAt);
        if (record->isSettled() && now - since >= forgottenAfter) continue;
        records_.insert_or_assign(record->id, std::move(*record));
    }
    // A record of a newer version, or a damaged one, would vanish for good
    // at the next rewrite.
    if (leftOut) bytesToKeep_ = std::move(bytes);
}

void JobJournal::moveAside() {
    const int error = ::rename(file_.c_str(), asideFile_.c_str()) == 0 ? 0 : errno;
    if (error == 0 || error == ENOENT) {
        unmovedFile_.reset();
        return;
    }
    unmovedFile_ = "the unreadable journal could not be moved aside: " +
                   description(std::system_error(error, std::generic_category()));
}

void JobJournal::save(const JobRecord& record) {
    records_.insert_or_assign(record.id, record);
    if (unmovedFile_) moveAside();
    if (unmovedFile_) {
        logSaveFailure(*unmovedFile_);
    } else {
        try {
            writeFile();
        } catch (const std::system_error& error) {
            logSaveFailure(description(error));
        }
    }
    if (saveObserver_) saveObserver_(record);
}

void JobJournal::writeFile() {
    platform::createFolders(file_.parent_path(), 0700);
    std::vector<const JobRecord*> sorted;
    sorted.reserve(records_.size());
    for (const auto& [id, record] : records_) sorted.push_back(&record);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const JobRecord* left, const JobRecord* right) { return left->receivedAt < right->receivedAt; });
    nlohmann::json elements = nlohmann::json::array();
    for (const JobRecord* record : sorted) elements.push_back(record->journalJSON());
    const nlohmann::json journal = {{"version", 1}, {"records", std::move(elements)}};
    const std::string encoded = journal.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (bytesToKeep_) {
        platform::replaceFile(asideFile_, *bytesToKeep_);
        bytesToKeep_.reset();
    }
    platform::replaceFile(file_, encoded);
}

}  // namespace relayo
