/*
 * Carries notices from the calling thread to the main context, then to the notification server or
 * the system log. show copies the notice into a Delivery, and the callback run by the context
 * hands it to deliver, which picks the outlet. A failed libnotify start or a failed send falls
 * through to the log.
 */
#include "PlumeoMenu/NoticeCenter.hpp"

#include "Platform/SystemLog.hpp"

#include <libnotify/notify.h>

#include <memory>

namespace plumeo {

namespace {

// Holds the center by plain pointer, so the center must outlive deliveries still queued; the
// notice is a copy.
struct Delivery {
    const NoticeCenter* center;
    Notice notice;
};

// Whether the notification server reads bodies as markup: then a path or a
// command's output ("a&b/<x>.toml") must be escaped to be shown as it is.
bool serverReadsMarkup() {
    // The caller owns both list and strings; a null list, as on failure, means no markup.
    GList* capabilities = notify_get_server_caps();
    bool markup = false;
    for (GList* entry = capabilities; entry != nullptr; entry = entry->next) {
        if (g_strcmp0(static_cast<const char*>(entry->data), "body-markup") == 0) markup = true;
    }
    g_list_free_full(capabilities, g_free);
    return markup;
}

}  // namespace

NoticeCenter::NoticeCenter(std::string appName, bool isAppBundle, GMainContext* context)
    : appName_(std::move(appName)), isAppBundle_(isAppBundle), context_(context) {}

void NoticeCenter::show(const Notice& notice) const {
    // A caller that owns the context gets the callback run before this returns; otherwise it is
    // queued. The destroy function frees the Delivery either way.
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            const auto* delivery = static_cast<const Delivery*>(data);
            delivery->center->deliver(delivery->notice);
            return G_SOURCE_REMOVE;
        },
        new Delivery{this, notice}, [](gpointer data) { delete static_cast<Delivery*>(data); });
}

void NoticeCenter::deliver(const Notice& notice) const {
    if (!isAppBundle_) {
        platform::writeToSystemLog(notice.title + ": " + notice.body);
        return;
    }
    bool shown = false;
    if (notify_is_initted() || notify_init(appName_.c_str())) {
        // Only this copy is escaped, so the log line below keeps the original text.
        std::string body = notice.body;
        if (serverReadsMarkup()) {
            const std::unique_ptr<gchar, decltype(&g_free)> escaped(g_markup_escape_text(body.c_str(), -1),
                                                                   &g_free);
            body = escaped.get();
        }
        NotifyNotification* notification = notify_notification_new(notice.title.c_str(), body.c_str(), nullptr);
        GError* error = nullptr;
        shown = notify_notification_show(notification, &error);
        g_clear_error(&error);
        g_object_unref(notification);
    }
    if (!shown) platform::writeToSystemLog("Notifications are off for this app. " + notice.title + ": " + notice.body);
}

}  // namespace plumeo
