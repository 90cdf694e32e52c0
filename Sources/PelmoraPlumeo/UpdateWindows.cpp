/*
 * Turns each outcome of an update check into a title and a body, then hands them to one shared
 * routine that waits until the person closes the dialog. Only the message about an available
 * release gets a second button, so its answer alone is passed back to the caller.
 */
#include "PelmoraPlumeo/UpdateWindows.hpp"

#include <gtk/gtk.h>

namespace plumeo {

UpdateWindows::UpdateWindows(std::string appName, std::string version, std::function<void(const Notice&)> notify)
    : appName_(std::move(appName)), version_(std::move(version)), notify_(std::move(notify)) {}

bool UpdateWindows::show(const Notice& message, const char* otherButton) const {
    // No widget can be made without a display. The notice offers no second button here, so the
    // answer is the same as for a refusal.
    if (gdk_display_get_default() == nullptr) {
        notify_(message);
        return false;
    }
    // The texts go in as arguments of "%s", so a percent sign in them is shown as it is.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                               message.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.body.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), appName_.c_str());
    if (otherButton != nullptr) gtk_dialog_add_button(GTK_DIALOG(dialog), otherButton, GTK_RESPONSE_ACCEPT);
    gtk_dialog_add_button(GTK_DIALOG(dialog), otherButton != nullptr ? "Not Now" : "OK", GTK_RESPONSE_CLOSE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Runs a nested main loop, so other callbacks of the main context can arrive while the dialog
    // is open. Closing it with Escape gives another response and counts as not chosen.
    const bool chosen = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
    gtk_widget_destroy(dialog);
    return chosen;
}

void UpdateWindows::upToDate() {
    show({"You’re up to date", appName_ + " " + version_ + " is the newest version."});
}

void UpdateWindows::readyAtQuit(const std::string& version) {
    show(Updater::readyNotice(appName_, version));
}

bool UpdateWindows::installedBySystem(const std::string& version) {
    return show(Updater::availableNotice(appName_, version), "Show the Release");
}

void UpdateWindows::failed(const std::string& problem) { show({"Could not check for updates", problem}); }

}  // namespace plumeo
