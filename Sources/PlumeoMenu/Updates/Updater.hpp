#pragma once

#include "PlumeoMenu/Menu/Notice.hpp"
#include "PlumeoMenu/Updates/BundleInstaller.hpp"
#include "PlumeoMenu/Updates/FeedItem.hpp"
#include "PlumeoMenu/Updates/HTTPSFetch.hpp"
#include "PlumeoMenu/Updates/UpdateFeed.hpp"
#include "PlumeoMenu/Updates/UpdateSignature.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumeo {

// The app's small update framework. A check fetches the feed, lets the
// delegate decide whether its entries may be offered, and takes the entry
// with the highest build above the running one. For a bundle the person
// can replace, the download is kept only when its length and signature
// match; it is unpacked beside the bundle, kept only when the bundle in it
// is the entry's build, and swapped in when the app quits. A bundle installed by the system is never touched: the person is
// told that a new version exists, and its information page opens.
//
// Everything runs on the main context; fetching and unpacking run in the
// background and report back there.
class Updater {
public:
    struct Settings {
        std::string feed;
        UpdatePublicKey publicKey{};
        std::string appName;
        long long runningBuild = 0;
        std::filesystem::path bundle;
        FetchOptions fetch;  // the user agent and the certificates to trust
    };

    // The app's answers to the framework.
    struct Delegate {
        // Whether the feed's entries may be offered at all.
        std::function<bool(const std::vector<const FeedItem*>&)> mayOffer;
        // Given the step that installs a prepared update at quit: whether it
        // was taken care of (the delegate runs it at once).
        std::function<bool(const std::function<void()>& install)> installsOnQuit;
        // Whether an update found in the background becomes a notice.
        bool gentleReminders = true;
        // Whether a window shows an update found in the background.
        bool windowForScheduledUpdates = false;
    };

    // What the person sees of a check they started.
    class Windows {
    public:
        virtual ~Windows() = default;
        virtual void upToDate() = 0;
        // The update is ready and will be installed when the app quits.
        virtual void readyAtQuit(const std::string& version) = 0;
        // A new version exists, but the app was installed by the system;
        // gives whether the person wants its information page.
        virtual bool installedBySystem(const std::string& version) = 0;
        virtual void failed(const std::string& problem) = 0;
    };

    struct Hooks {
        std::function<void(const Notice&)> notify;
        std::function<void(const std::string&)> open;  // a web address
        // Runs the work off the main thread, then its result on it.
        std::function<void(std::function<std::function<void()>()>)> inBackground;
    };

    // The person's words for a prepared update and for one that the system
    // must install, in notices and windows alike.
    static Notice readyNotice(const std::string& appName, const std::string& version);
    static Notice availableNotice(const std::string& appName, const std::string& version);

    // Lives as long as the app: work in the background reports back to it.
    Updater(Settings settings, Delegate delegate, std::shared_ptr<Windows> windows, Hooks hooks);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Checks in the background at that interval from now on, downloading
    // what it finds.
    void checkAutomatically(std::chrono::seconds every);

    // Whether a check can start now: none is running.
    bool canCheck() const { return !checking_; }
    // A check the person started: its outcome shows in a window.
    void checkByUser();
    // A check of the automatic schedule (or at launch): an update found
    // becomes a notice, nothing else is shown.
    void checkInBackground();
    // When the app quits: a prepared update is installed.
    void quitting();

private:
    // What a check found.
    struct Outcome {
        enum class Kind { upToDate, readyAtQuit, installedBySystem, failed } kind = Kind::upToDate;
        std::string version;
        std::string detail;  // the problem, or the information page
    };

    void check(bool byUser);
    void finish(bool byUser, const Outcome& outcome);

    Settings settings_;
    Delegate delegate_;
    std::shared_ptr<Windows> windows_;
    Hooks hooks_;
    std::shared_ptr<BundleInstaller> installer_;
    bool checking_ = false;
    unsigned timer_ = 0;  // the automatic checks' GLib source
};

}  // namespace plumeo
