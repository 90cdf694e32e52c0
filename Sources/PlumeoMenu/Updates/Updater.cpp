/*
 * Runs an update check as a chain of steps that alternate between background work and the main
 * context: fetch the feed, read it and pick an entry, download and verify that entry's bundle,
 * then report. Timed and user-started checks share this path and differ only in the byUser flag.
 * Its branches end in finish, which clears the checking_ guard and turns the outcome into a
 * window, a notice or a log line. A prepared bundle stays with the installer until quitting hands
 * the delegate the step that installs it.
 */
#include "PlumeoMenu/Updates/Updater.hpp"

#include "Platform/SystemLog.hpp"

#include <glib.h>

#include <variant>

namespace plumeo {

namespace {

// A feed is a few entries; anything near a mebibyte is not one.
constexpr std::size_t feedCap = 1 << 20;
// The bundle is a few megabytes packed.
constexpr std::size_t downloadCap = std::size_t{512} << 20;

}  // namespace

// The installer is built from settings_, not from the moved-from parameter, so settings_ must stay
// declared before installer_.
Updater::Updater(Settings settings, Delegate delegate, std::shared_ptr<Windows> windows, Hooks hooks)
    : settings_(std::move(settings)),
      delegate_(std::move(delegate)),
      windows_(std::move(windows)),
      hooks_(std::move(hooks)),
      installer_(std::make_shared<BundleInstaller>(settings_.bundle, settings_.appName)) {}

Notice Updater::readyNotice(const std::string& appName, const std::string& version) {
    return {appName + " " + version + " is ready", "It will be installed when you quit " + appName + "."};
}

Notice Updater::availableNotice(const std::string& appName, const std::string& version) {
    return {appName + " " + version + " is available",
            "This copy was installed for everyone on this computer, so it is not updated here. Update it the way "
            "it was installed."};
}

Updater::~Updater() {
    if (timer_ != 0) g_source_remove(timer_);
}

void Updater::checkAutomatically(std::chrono::seconds every) {
    // A second call replaces the schedule instead of adding one. The first check comes after a
    // full interval: with 3600 seconds, an hour from now.
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = g_timeout_add_seconds(
        static_cast<guint>(every.count()),
        [](gpointer updater) -> gboolean {
            static_cast<Updater*>(updater)->checkInBackground();
            // Keeps the source alive, so timer_ stays a valid id for the destructor to remove.
            return G_SOURCE_CONTINUE;
        },
        this);
}

void Updater::checkByUser() { check(true); }

void Updater::checkInBackground() { check(false); }

void Updater::check(bool byUser) {
    // The guard covers the download too, not just the feed; a request made meanwhile is dropped,
    // not queued.
    if (checking_) return;
    checking_ = true;
    FetchOptions options = settings_.fetch;
    options.maxBytes = feedCap;
    hooks_.inBackground([this, byUser, feed = settings_.feed, options]() -> std::function<void()> {
        Fetched fetched = fetchHTTPS(feed, options);
        return [this, byUser, fetched = std::move(fetched)] {
            if (!fetched.body) {
                finish(byUser, {Outcome::Kind::failed, {}, fetched.problem});
                return;
            }
            auto read = UpdateFeed::read(*fetched.body);
            if (const auto* problem = std::get_if<std::string>(&read)) {
                finish(byUser, {Outcome::Kind::failed, {}, *problem});
                return;
            }
            // Shared because entry points into this feed's items: the download step captures both,
            // which keeps the entry alive after this function returns.
            const auto feed = std::make_shared<const UpdateFeed>(std::move(std::get<UpdateFeed>(read)));
            // An untrusted feed offers nothing, and says nothing about it.
            const UpdateFeed::Entry* entry =
                delegate_.mayOffer(feed->feedItems()) ? feed->newest(settings_.runningBuild) : nullptr;
            // Null for a refused feed as well as for one with nothing newer: running build 42 with
            // a highest entry of 42 ends here.
            if (entry == nullptr) {
                finish(byUser, {Outcome::Kind::upToDate, {}, {}});
                return;
            }
            // Asked before the download, so a bundle that cannot be replaced costs no transfer.
            if (!installer_->canReplaceBundle()) {
                finish(byUser, {Outcome::Kind::installedBySystem, entry->version, entry->infoURL.value_or("")});
                return;
            }
            FetchOptions options = settings_.fetch;
            options.maxBytes = downloadCap;
            hooks_.inBackground([this, byUser, feed, entry, options, installer = installer_,
                                 key = settings_.publicKey,
                                 running = settings_.runningBuild]() -> std::function<void()> {
                // Starts as success; the first step that fails overwrites it, and the later ones
                // are skipped.
                Outcome outcome{Outcome::Kind::readyAtQuit, entry->version, {}};
                // Dereferencing url relies on mayOffer having refused entries without a download
                // address, as UpdateSource::trusts does.
                const Fetched download = fetchHTTPS(*entry->url, options);
                if (!download.body) {
                    outcome = {Outcome::Kind::failed, entry->version, download.problem};
                } else if (entry->length < 0 || download.body->size() != static_cast<std::size_t>(entry->length) ||
                           !isSignedBy(*download.body, entry->edSignature, key)) {
                    // Only the exact bytes the maker signed are ever unpacked.
                    outcome = {Outcome::Kind::failed, entry->version,
                               "The update was not installed: it is not the one its maker signed."};
                } else if (auto problem = installer->prepare(*download.body, entry->build, running)) {
                    outcome = {Outcome::Kind::failed, entry->version, *problem};
                }
                return [this, byUser, outcome] { finish(byUser, outcome); };
            });
        };
    });
}

void Updater::finish(bool byUser, const Outcome& outcome) {
    checking_ = false;
    // Without windows_, even a check the person started falls back to the log and notices.
    const bool window = windows_ && (byUser || delegate_.windowForScheduledUpdates);
    switch (outcome.kind) {
        case Outcome::Kind::upToDate:
            if (window) windows_->upToDate();
            return;
        case Outcome::Kind::failed:
            if (window) {
                windows_->failed(outcome.detail);
            } else {
                platform::writeToSystemLog("Checking for updates failed: " + outcome.detail);
            }
            return;
        case Outcome::Kind::readyAtQuit:
            if (window) {
                windows_->readyAtQuit(outcome.version);
            } else if (delegate_.gentleReminders) {
                hooks_.notify(readyNotice(settings_.appName, outcome.version));
            }
            return;
        case Outcome::Kind::installedBySystem:
            if (window) {
                // The window comes first, even when the entry has no information page; the page
                // opens only if the person wants it and there is one.
                if (windows_->installedBySystem(outcome.version) && !outcome.detail.empty()) hooks_.open(outcome.detail);
            } else if (delegate_.gentleReminders) {
                hooks_.notify(availableNotice(settings_.appName, outcome.version));
            }
            return;
    }
}

void Updater::quitting() {
    if (!installer_->hasPrepared()) return;
    // The step holds its own reference to the installer, so it does not depend on this object.
    const auto installer = installer_;
    delegate_.installsOnQuit([installer] {
        if (auto problem = installer->installPrepared()) {
            platform::writeToSystemLog("The update was not installed: " + *problem);
        }
    });
}

}  // namespace plumeo
