#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plumeo {

// Replaces the app's bundle folder with a verified new one. Only a bundle
// that the person can replace (the folder and the folder it is in are
// theirs to write) is ever touched; a bundle installed by the system is
// left as it is.
class BundleInstaller {
public:
    explicit BundleInstaller(std::filesystem::path bundle);

    // Whether this user can replace the bundle.
    bool canReplaceBundle() const;

    // Unpacks a verified archive (a gzip-compressed tar holding one folder,
    // the new bundle) into a folder beside the bundle, ready to be swapped
    // in; replaces an earlier prepared one. A sentence for the person when
    // it cannot. Never touches the bundle itself.
    std::optional<std::string> prepare(std::string_view archive);
    // Whether a prepared bundle waits to be swapped in.
    bool hasPrepared() const;
    // Swaps the prepared bundle in, in one step, then removes the old one.
    // A sentence for the person when it cannot; the bundle is then as it was.
    std::optional<std::string> installPrepared();

private:
    std::filesystem::path bundle_;
};

}  // namespace plumeo
