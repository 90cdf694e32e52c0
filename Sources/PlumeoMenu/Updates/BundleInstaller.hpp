#pragma once

#include "Platform/OwnedDescriptor.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class InfoDictionary;
}

namespace plumeo {

// How much an update may unpack to: the bytes of its files, and its
// entries, each counted with the folders its name passes through. A bundle
// is a few dozen files and some tens of megabytes.
struct UnpackLimits {
    std::uintmax_t bytes = std::uintmax_t{1} << 30;
    std::uintmax_t entries = 20'000;
};

// Replaces the app's bundle folder with a verified new one. Only a bundle
// that the person can replace on their own is ever touched: the bundle and
// the folder it is in belong to the person, and when the person is root
// (who could replace anything) the bundle lies in root's own home folder.
// Any other bundle was installed for everyone and is left as it is.
class BundleInstaller {
public:
    // The points of a swap, for a test that stops the process at each.
    enum class Step { verified, swapped };

    // `appName` is the product's name, for the person's sentences.
    BundleInstaller(std::filesystem::path bundle, std::string appName, UnpackLimits limits = {},
                    std::function<void(Step)> reached = {});
    BundleInstaller(const BundleInstaller&) = delete;
    BundleInstaller& operator=(const BundleInstaller&) = delete;

    // The build number of an information dictionary ("CFBundleVersion", a
    // whole number written as text); nothing when it has none.
    static std::optional<long long> buildOf(const platform::InfoDictionary& info);

    // Whether this user can replace the bundle.
    bool canReplaceBundle() const;

    // Unpacks a verified archive (a gzip-compressed tar holding one folder,
    // the new bundle) into a folder of its own beside the bundle, ready to
    // be swapped in; it replaces an update this object prepared earlier and
    // removes what earlier runs of this user left there. The new bundle must
    // be the entry's `build`, and newer than `runningBuild`. A sentence for
    // the person when it cannot. Never touches the bundle itself.
    std::optional<std::string> prepare(std::string_view archive, long long build, long long runningBuild);
    // Whether this object prepared an update that waits to be swapped in.
    // What lies on disk from another run, or another user, never counts.
    bool hasPrepared() const;
    // Swaps the prepared bundle in, in one step, then removes the old one.
    // A sentence for the person when it cannot; the bundle is then as it was.
    std::optional<std::string> installPrepared();

private:
    // The folder this object made and unpacked into, held open, and the
    // identity of it and of the new bundle in it as they were made.
    struct Prepared {
        platform::OwnedDescriptor folder;
        std::filesystem::path path;
        dev_t device = 0;
        ino_t folderInode = 0;
        ino_t bundleInode = 0;
    };

    std::optional<std::string> verified(const Prepared& prepared) const;

    std::filesystem::path bundle_;
    std::string appName_;
    UnpackLimits limits_;
    std::function<void(Step)> reached_;
    // Prepared in the background, installed on the main thread at quit.
    mutable std::mutex mutex_;
    std::optional<Prepared> prepared_;
};

}  // namespace plumeo
