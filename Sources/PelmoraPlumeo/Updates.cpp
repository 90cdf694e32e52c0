#include "PelmoraPlumeo/Updates.hpp"

#include "PelmoraPlumeo/UpdateWindows.hpp"
#include "PlumeoMenu/Updates/BundleInstaller.hpp"
#include "PlumeoMenu/Updates/UpdateSignature.hpp"

#include <glib.h>

#include <chrono>
#include <thread>

namespace plumeo {

namespace {

// The automatic schedule: one check a day.
constexpr std::chrono::hours checkEvery{24};

// Runs the work on a thread of its own and its result on the main context.
void inBackground(std::function<std::function<void()>()> work) {
    std::thread([work = std::move(work)] {
        auto result = new std::function<void()>(work());
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer done) -> gboolean {
                (*static_cast<std::function<void()>*>(done))();
                return G_SOURCE_REMOVE;
            },
            result, [](gpointer done) { delete static_cast<std::function<void()>*>(done); });
    }).detach();
}

}  // namespace

std::unique_ptr<Updates> Updates::make(const platform::InfoDictionary& info, Context context) {
    auto source = UpdateSource::from(info);
    const auto key = decodePublicKey(info.string(UpdateSource::publicKeyKey).value_or(""));
    const auto build = BundleInstaller::buildOf(info);
    if (!source || !key || !build) return nullptr;
    Updater::Settings settings{
        .feed = source->feed,
        .publicKey = *key,
        .appName = context.appName,
        .runningBuild = *build,
        .bundle = context.bundle,
        .fetch = {},
    };
    settings.fetch.userAgent = UpdateSource::userAgent;
    // Certificates to trust in place of the system's, for a test feed.
    if (auto caFile = info.string("PMPUpdateCAFile")) settings.fetch.caFile = *caFile;
    return std::unique_ptr<Updates>(new Updates(std::move(*source), std::move(settings), std::move(context)));
}

Updates::Updates(UpdateSource source, Updater::Settings settings, Context context)
    : source_(std::move(source)), settings_(std::move(settings)), context_(std::move(context)) {}

void Updates::start() { controller(); }

Updater& Updates::controller() {
    if (controller_) return *controller_;
    Updater::Delegate delegate{
        // An entry that points anywhere but the feed's own site is never
        // offered: no download, no page.
        .mayOffer = [source = source_](const std::vector<const FeedItem*>& items) { return source.trusts(items); },
        // Installed at once, as the app quits.
        .installsOnQuit =
            [](const std::function<void()>& install) {
                install();
                return true;
            },
        .gentleReminders = true,
        .windowForScheduledUpdates = false,
    };
    controller_ = std::make_unique<Updater>(
        settings_, std::move(delegate),
        std::make_shared<UpdateWindows>(context_.appName, context_.version, context_.notify),
        Updater::Hooks{.notify = context_.notify, .open = context_.open, .inBackground = inBackground});
    controller_->checkAutomatically(checkEvery);
    if (source_.checksWhenOpened) controller_->checkInBackground();
    return *controller_;
}

void Updates::quitting() {
    if (controller_) controller_->quitting();
}

bool Updates::canCheckForUpdates() const { return controller_ && controller_->canCheck(); }

void Updates::checkForUpdates() { controller().checkByUser(); }

}  // namespace plumeo
