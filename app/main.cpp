#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include "app/app_delegate.h"

namespace {

GtkApplication* app = nullptr;
tonavirk::AppDelegate* delegate = nullptr;

// Ctrl+C in a terminal or a polite kill quits like the Quit item, so the
// bridge shuts down and the window size is kept.
gboolean quitOnSignal(gpointer) {
    g_action_group_activate_action(G_ACTION_GROUP(app), "quit", nullptr);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    app = gtk_application_new("org.tonavirk.Tonavirk", G_APPLICATION_DEFAULT_FLAGS);
    delegate = new tonavirk::AppDelegate();
    delegate->attach(app);
    g_unix_signal_add(SIGTERM, quitOnSignal, nullptr);
    g_unix_signal_add(SIGINT, quitOnSignal, nullptr);
    // No options of our own: the command line is not passed on.
    int status = g_application_run(G_APPLICATION(app), 0, nullptr);
    delete delegate;
    g_object_unref(app);
    return status;
}
