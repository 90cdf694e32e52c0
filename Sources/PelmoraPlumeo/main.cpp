#include "Platform/InfoDictionary.hpp"
#include "Platform/SystemLog.hpp"
#include "PelmoraPlumeo/AppDelegate.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    // A write past the file-size limit (`ulimit -f`) fails with EFBIG and is
    // told as any failed write is, rather than ending the app.
    std::signal(SIGXFSZ, SIG_IGN);
    platform::openSystemLog("PelmoraPlumeo");
    // "Runs from an app bundle": the folder of the executable ends in ".app".
    const bool isAppBundle = platform::executableFolder().extension() == ".app";
    // The C library's locale stays "C" (GTK would set it from the
    // environment): numbers and dates the app writes for the print program
    // must not follow the person's locale. Dates for the person come from
    // ICU in their locale anyway. Without a display the tray item still
    // works through the session bus.
    gtk_disable_setlocale();
    gtk_init_check(&argc, &argv);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    plumeo::AppDelegate delegate(isAppBundle, loop);
    try {
        delegate.applicationDidFinishLaunching();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "PelmoraPlumeo: %s\n", error.what());
        _exit(1);
    }

    // Ending the session, Ctrl-C and a closed terminal quit as the menu does.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            signal,
            [](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_CONTINUE;
            },
            loop);
    }
    g_main_loop_run(loop);
    delegate.applicationWillTerminate();
    // The tray's answer to the Quit click (and the item's last signals) are
    // still queued: they go out before the process ends.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    // Connection changes may still run on background threads: end without
    // running static destructors under them.
    std::fflush(nullptr);
    _exit(0);
}
