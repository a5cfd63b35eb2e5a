#include <gtk/gtk.h>

#include "app/app_delegate.h"

namespace {

GtkApplication* app = nullptr;
tonavirk::AppDelegate* delegate = nullptr;

}  // namespace

int main() {
    app = gtk_application_new("org.tonavirk.Tonavirk", G_APPLICATION_DEFAULT_FLAGS);
    delegate = new tonavirk::AppDelegate();
    delegate->attach(app);
    // No options of our own: the command line is not passed on.
    int status = g_application_run(G_APPLICATION(app), 0, nullptr);
    delete delegate;
    g_object_unref(app);
    return status;
}
