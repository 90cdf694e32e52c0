#pragma once

#include "Platform/InfoDictionary.hpp"
#include "PlumeoMenu/Menu/Notice.hpp"
#include "PlumeoMenu/Updates/UpdateChecking.hpp"
#include "PlumeoMenu/Updates/Updater.hpp"
#include "PlumeoMenu/Updates/UpdateSource.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace plumeo {

// The app's side of update checking: which feed it trusts, how its
// updater is started, and what the menu's "Check for Updates…" does.
class Updates final : public UpdateChecking {
public:
    struct Context {
        std::string appName;
        std::string version;
        std::filesystem::path bundle;
        std::function<void(const Notice&)> notify;
        std::function<void(const std::string&)> open;
    };

    // Update checking for the app whose information dictionary it is, or
    // nothing when the dictionary names no usable feed and key, or no whole
    // build number.
    static std::unique_ptr<Updates> make(const platform::InfoDictionary& info, Context context);

    // Starts the updater: automatic checks and downloads, and one check
    // now for a development build.
    void start();
    // Installs a prepared update, as the app quits.
    void quitting();

    bool canCheckForUpdates() const override;
    void checkForUpdates() override;

private:
    Updates(UpdateSource source, Updater::Settings settings, Context context);
    // The updater, made and started on first use.
    Updater& controller();

    UpdateSource source_;
    Updater::Settings settings_;
    Context context_;
    std::unique_ptr<Updater> controller_;
};

}  // namespace plumeo
