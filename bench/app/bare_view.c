/* The peer of the launch benchmark: a bare GTK 4 window holding a WebKitGTK 6.0
 * web view that loads one address, with the app's window size and nothing else.
 * Usage: bare_view URL */
#include <gtk/gtk.h>
#include <webkit/webkit.h>

static const char *url;

static void activate(GtkApplication *app, gpointer unused) {
    (void)unused;
    GtkWidget *window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "bare view");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
    GtkWidget *view = webkit_web_view_new();
    gtk_window_set_child(GTK_WINDOW(window), view);
    gtk_window_present(GTK_WINDOW(window));
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        g_printerr("usage: %s URL\n", argv[0]);
        return 2;
    }
    url = argv[1];
    GtkApplication *app = gtk_application_new("org.tonavirk.BareView", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
    int status = g_application_run(G_APPLICATION(app), 1, argv);
    g_object_unref(app);
    return status;
}
