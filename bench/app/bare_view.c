// SPDX-License-Identifier: GPL-3.0-or-later
/* The peer of the whole-app benchmarks: a bare GTK 4 window holding a WebKitGTK
 * 6.0 web view that loads one address, with the app's window size and nothing else.
 * With --tick-ms N it also runs a timer on the main loop that does nothing every
 * N ms: what any timer of that rate costs in such a process.
 * Usage: bare_view [--tick-ms N] URL */
#include <stdlib.h>
#include <string.h>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

static const char* url;
static guint tick_ms;

static gboolean tick(gpointer unused) {
    (void)unused;
    return G_SOURCE_CONTINUE;
}

static void activate(GtkApplication* app, gpointer unused) {
    (void)unused;
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "bare view");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
    GtkWidget* view = webkit_web_view_new();
    gtk_window_set_child(GTK_WINDOW(window), view);
    gtk_window_present(GTK_WINDOW(window));
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    if (tick_ms) g_timeout_add(tick_ms, tick, NULL);
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--tick-ms") == 0) {
        tick_ms = (guint)strtoul(argv[2], NULL, 10);
        url = argv[3];
    } else if (argc == 2) {
        url = argv[1];
    } else {
        g_printerr("usage: %s [--tick-ms N] URL\n", argv[0]);
        return 2;
    }
    GtkApplication* app = gtk_application_new("org.tonavirk.BareView", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
    int status = g_application_run(G_APPLICATION(app), 1, argv);
    g_object_unref(app);
    return status;
}
