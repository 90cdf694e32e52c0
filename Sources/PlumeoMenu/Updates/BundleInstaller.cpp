#include "PlumeoMenu/Updates/BundleInstaller.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/InfoDictionary.hpp"
#include "Platform/RunCommand.hpp"
#include "Platform/UserFolders.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <chrono>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

namespace plumeo {

namespace {

namespace fs = std::filesystem;

constexpr const char* executableName = "PelmoraPlumeo";
constexpr const char* infoName = "Info.json";
// A bundle unpacks in a second or two; a tar still busy after this is stuck.
constexpr std::chrono::minutes unpackPatience{2};

const std::string notUnpacked = "The update could not be unpacked, so it was not installed.";
const std::string notTheApp = "The update does not hold the app.";

// The end of a refusal that the person can do something about.
std::string downloadInstead(const std::string& appName) {
    return appName + " stays as it is; download the new version from its website instead.";
}

std::string notFilesFoldersAndLinks(const std::string& appName) {
    return "The update holds something other than files, folders and links, a device or a pipe, say, so it was "
           "not installed. " +
           downloadInstead(appName);
}

std::string reason(int error) { return std::generic_category().message(error); }

std::string notUnpackedBeside(const std::string& why) {
    return "The update could not be unpacked beside the app: " + why + ".";
}

std::string notReplaceable(const fs::path& bundle) {
    return bundle.string() + " cannot be replaced by this user, so the update was not installed.";
}

bool isRealFolder(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::directory;
}

bool isWithin(const fs::path& path, const fs::path& folder) {
    return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

// Where updates are unpacked: hidden folders beside the bundle, on its file
// system, so that the finished one can be swapped with it in one rename.
std::string updatePrefix(const fs::path& bundle) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about the
    // copy inside std::string when a literal is prepended.
    std::string prefix(1, '.');
    prefix += bundle.filename().string();
    prefix += ".update-";
    return prefix;
}

// Removes what earlier runs of this user left beside the bundle: update
// folders that a crash or a kill kept from being removed. Only this user's
// own folders go; a link, or anyone else's folder, is left alone, and none
// of them is ever taken for an update.
void removeLeftovers(const fs::path& bundle) {
    const std::string prefix = updatePrefix(bundle);
    std::vector<fs::path> leftovers;
    std::error_code error;
    for (fs::directory_iterator entry(bundle.parent_path(), error), end; !error && entry != end;
         entry.increment(error)) {
        struct stat status {};
        if (entry->path().filename().string().starts_with(prefix) && ::lstat(entry->path().c_str(), &status) == 0 &&
            S_ISDIR(status.st_mode) && status.st_uid == ::geteuid()) {
            leftovers.push_back(entry->path());
        }
    }
    // Links in them are removed, never followed; what resists is left for
    // the next time.
    for (const auto& leftover : leftovers) fs::remove_all(leftover, error);
}

// An update folder that goes unless it is kept.
class UpdateFolder {
public:
    explicit UpdateFolder(fs::path path) : path_(std::move(path)) {}
    ~UpdateFolder() {
        std::error_code error;
        if (!kept_) fs::remove_all(path_, error);
    }
    UpdateFolder(const UpdateFolder&) = delete;
    UpdateFolder& operator=(const UpdateFolder&) = delete;

    const fs::path& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    fs::path path_;
    bool kept_ = false;
};

// Runs GNU tar on the archive with the options, in the C locale, keeping
// the last `keptOutput` bytes of what it says.
std::optional<platform::CommandResult> tar(const fs::path& archive, std::vector<std::string> options,
                                           std::size_t keptOutput = 64 * 1024) {
    options.insert(options.begin(), {"-zf", archive.string()});
    return platform::runCommand("/bin/tar", options, {"PATH=/usr/bin:/bin", "LC_ALL=C"}, unpackPatience,
                                std::chrono::seconds(1), keptOutput);
}

// The most that tar's listing of an archive within the limits can say: a
// member's line holds its mode, owner, size and time and its names, each
// name part at most 255 bytes, 1,020 escaped, and every slash between the
// parts counts as an entry. 4 KiB an entry is more than that.
std::size_t listingWithin(const UnpackLimits& limits) {
    constexpr std::size_t perEntry = 4096;
    const std::uintmax_t most = std::numeric_limits<std::size_t>::max() / perEntry;
    return static_cast<std::size_t>(std::min(limits.entries, most)) * perEntry;
}

// Why the archive may not be unpacked at all, read from tar's own verbose
// listing before anything is written: every member must be a file, a
// folder or a link (the first letter of its mode), and together they must
// stay within the limits. A member's entries are itself and each folder
// its name may create; the line's slashes count them, the target of a link
// included, which can only count too many. Names are escaped, one member a
// line; absolute names are listed as they are (-P), so that tar says
// nothing else.
std::optional<std::string> listingProblem(const fs::path& archive, const UnpackLimits& limits,
                                          const std::string& appName) {
    const auto listing =
        tar(archive, {"-tv", "-P", "--numeric-owner", "--quoting-style=escape", "--full-time", "--warning=none"},
            listingWithin(limits));
    if (!listing || !listing->succeeded()) return notUnpacked;
    const std::string tooLarge =
        "The update would unpack to far more than " + appName + " needs, so it was not installed. " +
        downloadInstead(appName);
    // Only the listing's end was kept: the archive lists more than the
    // limits allow, and what was left out cannot be checked.
    if (listing->outputCut) return tooLarge;
    std::uintmax_t bytes = 0;
    std::uintmax_t entries = 0;
    std::istringstream lines(listing->output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, name;
        if (!(fields >> mode >> owner >> size >> date >> time) || !std::getline(fields, name)) return notUnpacked;
        if (mode.front() != '-' && mode.front() != 'd' && mode.front() != 'l') {
            return notFilesFoldersAndLinks(appName);
        }
        std::uintmax_t length = 0;
        const auto [end, failed] = std::from_chars(size.data(), size.data() + size.size(), length);
        if (failed != std::errc{} || end != size.data() + size.size()) return notUnpacked;
        // Both sums stay within their limits, so neither can wrap.
        if (length > limits.bytes - bytes) return tooLarge;
        bytes += length;
        entries += 1 + static_cast<std::uintmax_t>(std::count(name.begin(), name.end(), '/'));
        if (entries > limits.entries) return tooLarge;
    }
    return std::nullopt;
}

// Unpacks the archive with GNU tar, which itself refuses members that
// climb out with ".." and takes a leading "/" off names. Whatever went wrong,
// the whole archive is refused. The files are the person's, with tar's
// permission bits under their umask and without set-user or set-group bits.
bool unpack(const fs::path& archive, const fs::path& folder) {
    const auto result =
        tar(archive, {"-x", "-C", folder.string(), "--no-same-owner", "--no-same-permissions", "--delay-directory-restore"});
    return result && result->succeeded();
}

// Whether the link at `link` (relative to the bundle) ends inside the
// bundle wherever the bundle lies: the kernel follows it, and every link on
// the way, from the bundle's folder and refuses to leave it (an absolute
// link, or ".." past the bundle). A link to nothing leads nowhere the app
// may go either.
bool staysInside(int bundle, const fs::path& link) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const int reached = static_cast<int>(::syscall(SYS_openat2, bundle, link.c_str(), &how, sizeof how));
    if (reached < 0) return false;
    ::close(reached);
    return true;
}

// Why the unpacked bundle cannot become the app, or nothing when it can: it
// holds only files, folders and links that stay inside it, and it holds the
// executable and Info.json.
std::optional<std::string> problemOf(const fs::path& bundle, const std::string& appName) {
    const platform::OwnedDescriptor root{::open(bundle.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!root) return notTheApp;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(bundle, error), end; entry != end; entry.increment(error)) {
        if (error) return notTheApp;
        const auto type = entry->symlink_status(error).type();
        if (type == fs::file_type::symlink) {
            if (!staysInside(root.get(), entry->path().lexically_relative(bundle))) {
                return "The update holds a link that leads outside the app.";
            }
        } else if (type != fs::file_type::regular && type != fs::file_type::directory) {
            return notFilesFoldersAndLinks(appName);
        }
    }
    if (error) return notTheApp;
    if (!platform::isExecutableFile(bundle / executableName) || !fs::is_regular_file(bundle / infoName, error)) {
        return notTheApp;
    }
    return std::nullopt;
}

// Why the unpacked bundle is not the update the feed offered: its own
// build must be the entry's and newer than the running one, since the
// signature covers the archive but not the feed's word for its build.
std::optional<std::string> buildProblem(const fs::path& bundle, long long build, long long runningBuild,
                                        const std::string& appName) {
    const auto own = BundleInstaller::buildOf(platform::InfoDictionary::at(bundle / infoName));
    if (!own) return notTheApp;
    const std::string holds = "The update holds build " + std::to_string(*own) + " of " + appName;
    if (*own <= runningBuild) {
        return holds + ", which is not newer than the running build " + std::to_string(runningBuild) +
               ", so it was not installed. Nothing needs to be done: " + appName + " stays as it is.";
    }
    if (*own != build) {
        return holds + ", not build " + std::to_string(build) + " as the update feed says, so it was not installed. " +
               downloadInstead(appName);
    }
    return std::nullopt;
}

}  // namespace

BundleInstaller::BundleInstaller(std::filesystem::path bundle, std::string appName, UnpackLimits limits,
                                 std::function<void(Step)> reached)
    : bundle_(fs::absolute(bundle).lexically_normal()),
      appName_(std::move(appName)),
      limits_(limits),
      reached_(std::move(reached)) {
    // "…/PelmoraPlumeo.app/" names the bundle as well.
    if (!bundle_.has_filename()) bundle_ = bundle_.parent_path();
}

std::optional<long long> BundleInstaller::buildOf(const platform::InfoDictionary& info) {
    const auto text = info.string("CFBundleVersion");
    if (!text) return std::nullopt;
    long long number = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
    if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return number;
}

bool BundleInstaller::canReplaceBundle() const {
    // The bundle and its folder must be the person's own: what belongs to
    // anyone else (root, say, who installed it with apt) was installed for
    // everyone and is updated the way it was installed.
    const uid_t person = ::geteuid();
    const fs::path folder = bundle_.parent_path();
    struct stat bundleStatus {};
    struct stat folderStatus {};
    if (::lstat(bundle_.c_str(), &bundleStatus) != 0 || !S_ISDIR(bundleStatus.st_mode) ||
        bundleStatus.st_uid != person || ::stat(folder.c_str(), &folderStatus) != 0 ||
        !S_ISDIR(folderStatus.st_mode) || folderStatus.st_uid != person) {
        return false;
    }
    if (::access(bundle_.c_str(), W_OK) != 0 || ::access(folder.c_str(), W_OK) != 0) return false;
    // Root owns every system folder as well: for root only a bundle in its
    // own home folder is its own.
    if (person != 0) return true;
    std::error_code error;
    const fs::path home = fs::canonical(platform::homeFolder(), error);
    if (error || home == home.root_path()) return false;
    const fs::path where = fs::canonical(folder, error);
    return !error && isWithin(where, home);
}

std::optional<std::string> BundleInstaller::prepare(std::string_view archive, long long build, long long runningBuild) {
    if (!canReplaceBundle()) return notReplaceable(bundle_);
    {
        // An update prepared earlier is replaced by this one.
        const std::lock_guard lock(mutex_);
        prepared_.reset();
    }
    removeLeftovers(bundle_);

    std::string pattern = (bundle_.parent_path() / (updatePrefix(bundle_) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return notUnpackedBeside(reason(errno));
    }
    UpdateFolder folder{pattern};
    Prepared prepared{
        .folder = platform::OwnedDescriptor{::open(pattern.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)},
        .path = pattern,
    };
    struct stat status {};
    if (!prepared.folder || ::fstat(prepared.folder.get(), &status) != 0) return notUnpackedBeside(reason(errno));
    prepared.device = status.st_dev;
    prepared.folderInode = status.st_ino;

    const fs::path archiveFile = folder.path() / "archive.tar.gz";
    const fs::path unpacked = folder.path() / "unpacked";
    try {
        platform::writeNewFile(archiveFile, archive, 0600);
        platform::createFolders(unpacked, 0700);
    } catch (const std::system_error& error) {
        return notUnpackedBeside(reason(error.code().value()));
    }
    if (auto problem = listingProblem(archiveFile, limits_, appName_)) return problem;
    if (!unpack(archiveFile, unpacked)) return notUnpacked;

    std::vector<fs::path> tops;
    std::error_code error;
    for (fs::directory_iterator entry(unpacked, error), end; !error && entry != end; entry.increment(error)) {
        tops.push_back(entry->path());
    }
    if (error || tops.size() != 1 || !isRealFolder(tops.front())) return notTheApp;
    if (auto problem = problemOf(tops.front(), appName_)) return problem;
    if (auto problem = buildProblem(tops.front(), build, runningBuild, appName_)) return problem;

    fs::rename(tops.front(), folder.path() / bundle_.filename(), error);
    if (error) return notUnpackedBeside(reason(error.value()));
    if (::fstatat(prepared.folder.get(), bundle_.filename().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return notUnpackedBeside(reason(errno));
    }
    prepared.bundleInode = status.st_ino;
    fs::remove(archiveFile, error);
    fs::remove(unpacked, error);
    folder.keep();
    const std::lock_guard lock(mutex_);
    prepared_ = std::move(prepared);
    return std::nullopt;
}

bool BundleInstaller::hasPrepared() const {
    const std::lock_guard lock(mutex_);
    return prepared_.has_value();
}

// Why the prepared update may no longer be swapped in: its folder must
// still be the one this object made, this user's and closed to everyone
// else, and the new bundle in it the one that was checked.
std::optional<std::string> BundleInstaller::verified(const Prepared& prepared) const {
    const uid_t person = ::geteuid();
    struct stat held {};
    struct stat named {};
    struct stat bundle {};
    const bool same = ::fstat(prepared.folder.get(), &held) == 0 && ::lstat(prepared.path.c_str(), &named) == 0 &&
                      ::fstatat(prepared.folder.get(), bundle_.filename().c_str(), &bundle, AT_SYMLINK_NOFOLLOW) == 0 &&
                      held.st_dev == prepared.device && held.st_ino == prepared.folderInode &&
                      named.st_dev == held.st_dev && named.st_ino == held.st_ino && held.st_uid == person &&
                      (held.st_mode & 077) == 0 && S_ISDIR(bundle.st_mode) && bundle.st_uid == person &&
                      bundle.st_dev == prepared.device && bundle.st_ino == prepared.bundleInode;
    if (same) return std::nullopt;
    return "The update prepared for " + appName_ + " was changed after it was checked, so it was not installed. " +
           appName_ + " stays as it is and downloads the update again at its next check.";
}

std::optional<std::string> BundleInstaller::installPrepared() {
    const std::lock_guard lock(mutex_);
    if (!prepared_) return "No update is ready to be installed.";
    if (!canReplaceBundle()) return notReplaceable(bundle_);
    if (auto problem = verified(*prepared_)) return problem;
    if (reached_) reached_(Step::verified);
    // One step: whoever looks sees the old bundle or the new one whole, at
    // every moment, whenever the process is stopped. A running app keeps its
    // open files; only new starts see the new one.
    if (::renameat2(prepared_->folder.get(), bundle_.filename().c_str(), AT_FDCWD, bundle_.c_str(),
                    RENAME_EXCHANGE) != 0) {
        return bundle_.string() + " could not be replaced: " + reason(errno) + ".";
    }
    if (reached_) reached_(Step::swapped);
    // The old bundle now sits in the update folder. Stopped while it goes,
    // it stays there until the next prepare removes it; nothing ever takes
    // it for an update.
    std::error_code error;
    fs::remove_all(prepared_->path, error);
    prepared_.reset();
    return std::nullopt;
}

}  // namespace plumeo
