#include "PlumeoWindow/ConfirmationAlert.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>

namespace {

constexpr const char* dontAskAgainTitle = "Don't ask again for 15 minutes for this printer";

// A signal ends the alert as Cancel would, without an answer. The dialog
// is looked up when the signal is handled, which happens only in the
// dialog's own loop, so a signal that came while GTK was starting still
// counts.
gboolean abortAlert(gpointer dialog) {
    gtk_dialog_response(*static_cast<GtkDialog**>(dialog), GTK_RESPONSE_NONE);
    return G_SOURCE_CONTINUE;
}

// A display that goes away takes the alert with it: the process ends
// without an answer and, as always, with status 0 (GDK's own handler ends
// it with 1).
int endWithTheDisplay(Display*) { ::_exit(0); }

}  // namespace

extern "C" __attribute__((visibility("default"))) int plumeo_ask_with_a_window(const char* title, const char* text,
                                                                              int offersDontAskAgain) {
    GtkDialog* dialog = nullptr;
    const guint signalSources[] = {g_unix_signal_add(SIGTERM, abortAlert, &dialog),
                                   g_unix_signal_add(SIGINT, abortAlert, &dialog),
                                   g_unix_signal_add(SIGHUP, abortAlert, &dialog)};
    const auto answer = [&](int given) {
        for (const guint source : signalSources) g_source_remove(source);
        return given;
    };

    // The process keeps the C locale that it started with, as the print
    // program's other paths do.
    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) return answer(plumeoAlertNoAnswer);
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(endWithTheDisplay);

    // The texts name files, so they are shown as plain text, never markup.
    GtkWidget* alert = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                              title);
    dialog = GTK_DIALOG(alert);
    if (*text != '\0') gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", text);

    GtkWindow* window = GTK_WINDOW(alert);
    gtk_window_set_title(window, title);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);

    GtkWidget* dontAskAgain = nullptr;
    if (offersDontAskAgain != 0) {
        dontAskAgain = gtk_check_button_new_with_label(dontAskAgainTitle);
        gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(alert))), dontAskAgain);
        gtk_widget_show(dontAskAgain);
    }
    GtkWidget* cancel = gtk_dialog_add_button(dialog, "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(dialog, "Print", GTK_RESPONSE_ACCEPT);

    // Return must never print by accident: no button is the default, and
    // the keyboard starts on Cancel, so Return there declines. Tab goes on
    // to Print, then round to the checkbox (when offered) and Cancel.
    gtk_widget_grab_focus(cancel);

    gtk_window_present(window);
    const gint response = gtk_dialog_run(dialog);
    const bool ticked = dontAskAgain != nullptr && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(dontAskAgain));
    gtk_widget_destroy(alert);

    if (response != GTK_RESPONSE_ACCEPT) return answer(plumeoAlertNoAnswer);
    return answer(ticked ? plumeoAlertPrintAndDontAskAgain : plumeoAlertPrint);
}
