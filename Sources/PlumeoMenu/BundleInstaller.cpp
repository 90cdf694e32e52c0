#include "PlumeoMenu/BundleInstaller.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/RunCommand.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// Where updates are unpacked: hidden folders beside the bundle, on its file
// system, so that the finished one can be swapped with it in one rename.
std::string updatePrefix(const fs::path& bundle) { return "." + bundle.filename().string() + ".update-"; }

// Our update folders beside the bundle. A link that bears such a name is
// not ours and is never followed.
std::vector<fs::path> updateFolders(const fs::path& bundle) {
    std::vector<fs::path> folders;
    const std::string prefix = updatePrefix(bundle);
    std::error_code error;
    for (fs::directory_iterator entry(bundle.parent_path(), error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename().string().starts_with(prefix) && isRealFolder(entry->path())) {
            folders.push_back(entry->path());
        }
    }
    return folders;
}

// The update folder that holds a whole new bundle, under the bundle's own
// name. The bundle is moved to that name only once it has been unpacked and
// checked, so a folder left half-unpacked by a crash never counts.
std::optional<fs::path> preparedFolder(const fs::path& bundle) {
    for (const auto& folder : updateFolders(bundle)) {
        if (isRealFolder(folder / bundle.filename())) return folder;
    }
    return std::nullopt;
}

// Removes an update folder with everything in it; links in it are removed,
// never followed. What resists is left for the next prepare.
void removeUpdateFolder(const fs::path& folder) {
    std::error_code error;
    fs::remove_all(folder, error);
}

// An update folder that goes unless it is kept.
class UpdateFolder {
public:
    explicit UpdateFolder(fs::path path) : path_(std::move(path)) {}
    ~UpdateFolder() {
        if (!kept_) removeUpdateFolder(path_);
    }
    UpdateFolder(const UpdateFolder&) = delete;
    UpdateFolder& operator=(const UpdateFolder&) = delete;

    const fs::path& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    fs::path path_;
    bool kept_ = false;
};

bool isWithin(const fs::path& path, const fs::path& folder) {
    return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

// Why the unpacked bundle cannot become the app, or nothing when it can: it
// must hold the executable and Info.json, and every link in it must lead to a place inside it: an absolute one never
// does (the bundle moves), and a relative one is followed to its end, links
// on the way included, since "a/.." leaves the bundle when a is a link to
// ".".
std::optional<std::string> problemOf(const fs::path& bundle) {
    const std::string notTheApp = "The update does not hold the app.";
    std::error_code error;
    const fs::path root = fs::canonical(bundle, error);
    if (error) return notTheApp;
    for (fs::recursive_directory_iterator entry(bundle, error), end; entry != end; entry.increment(error)) {
        if (error) return notTheApp;
        if (!entry->is_symlink(error)) continue;
        const fs::path target = fs::read_symlink(entry->path(), error);
        // The link's target, not the link: a dangling link would otherwise
        // end the search at the link itself.
        const fs::path reached =
            error ? fs::path() : fs::weakly_canonical(entry->path().parent_path() / target, error);
        if (error || target.is_absolute() || !isWithin(reached, root)) {
            return "The update holds a link that leads outside the app.";
        }
    }
    if (error) return notTheApp;
    if (!platform::isExecutableFile(bundle / executableName) || !fs::is_regular_file(bundle / infoName, error)) {
        return notTheApp;
    }
    return std::nullopt;
}

// Unpacks the archive with GNU tar, which itself refuses members that
// climb out with ".." and takes a leading "/" off names. Whatever went wrong,
// the whole archive is refused. The files are the person's, with tar's
// permission bits under their umask.
bool unpack(const fs::path& archive, const fs::path& folder) {
    const auto result = platform::runCommand(
        "/bin/tar",
        {"-xzf", archive.string(), "-C", folder.string(), "--no-same-owner", "--no-same-permissions",
         "--delay-directory-restore"},
        {"PATH=/usr/bin:/bin", "LC_ALL=C"}, unpackPatience);
    return result && result->succeeded();
}

}  // namespace

BundleInstaller::BundleInstaller(std::filesystem::path bundle) : bundle_(fs::absolute(bundle).lexically_normal()) {
    // "…/PelmoraPlumeo.app/" names the bundle as well.
    if (!bundle_.has_filename()) bundle_ = bundle_.parent_path();
}

bool BundleInstaller::canReplaceBundle() const {
    // A bundle that is not the person's own was installed by the system (by
    // root, with apt, say) and is its to update, even when root runs us.
    struct stat status {};
    if (::lstat(bundle_.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        return false;
    }
    return ::access(bundle_.c_str(), W_OK) == 0 && ::access(bundle_.parent_path().c_str(), W_OK) == 0;
}

std::optional<std::string> BundleInstaller::prepare(std::string_view archive) {
    if (!canReplaceBundle()) return notReplaceable(bundle_);
    for (const auto& earlier : updateFolders(bundle_)) removeUpdateFolder(earlier);

    std::string pattern = (bundle_.parent_path() / (updatePrefix(bundle_) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return notUnpackedBeside(reason(errno));
    }
    UpdateFolder folder{pattern};
    const fs::path archiveFile = folder.path() / "archive.tar.gz";
    const fs::path unpacked = folder.path() / "unpacked";
    try {
        platform::writeNewFile(archiveFile, archive, 0600);
        platform::createFolders(unpacked, 0700);
    } catch (const std::system_error& error) {
        return notUnpackedBeside(reason(error.code().value()));
    }
    if (!unpack(archiveFile, unpacked)) return "The update could not be unpacked, so it was not installed.";

    std::vector<fs::path> tops;
    std::error_code error;
    for (fs::directory_iterator entry(unpacked, error), end; !error && entry != end; entry.increment(error)) {
        tops.push_back(entry->path());
    }
    if (error || tops.size() != 1 || !isRealFolder(tops.front())) return "The update does not hold the app.";
    if (auto problem = problemOf(tops.front())) return problem;

    fs::rename(tops.front(), folder.path() / bundle_.filename(), error);
    if (error) return notUnpackedBeside(reason(error.value()));
    fs::remove(archiveFile, error);
    fs::remove(unpacked, error);
    folder.keep();
    return std::nullopt;
}

bool BundleInstaller::hasPrepared() const { return preparedFolder(bundle_).has_value(); }

std::optional<std::string> BundleInstaller::installPrepared() {
    const auto folder = preparedFolder(bundle_);
    if (!folder) return "No update is ready to be installed.";
    if (!canReplaceBundle()) return notReplaceable(bundle_);
    // One step: whoever looks sees the old bundle or the new one whole. A
    // running app keeps its open files; only new starts see the new one.
    const fs::path fresh = *folder / bundle_.filename();
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle_.c_str(), RENAME_EXCHANGE) != 0) {
        return bundle_.string() + " could not be replaced: " + reason(errno) + ".";
    }
    // The old bundle now sits in the update folder.
    removeUpdateFolder(*folder);
    return std::nullopt;
}

}  // namespace plumeo
