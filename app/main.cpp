#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>

#include "app/app_delegate.h"
#include "app/command_line.h"
#include "app/sensor_report.h"
#include "bridge/channel_catalogue.h"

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

int main(int argc, char** argv) {
    // Read before GTK starts: the modes without a window need no display.
    using Mode = tonavirk::CommandLine::Mode;
    const auto line = tonavirk::parseCommandLine(std::vector<std::string_view>(argv + (argc > 0), argv + argc));
    switch (line.mode) {
        case Mode::help:
            std::fputs(tonavirk::usageText().c_str(), stdout);
            return 0;
        case Mode::version:
            std::printf("tonavirk %s\n", TONAVIRK_VERSION);
            return 0;
        case Mode::sensors:
            return tonavirk::runSensorReport(stdout, TONAVIRK_VERSION);
        case Mode::catalogue:
            std::printf("%s\n", tonavirk::catalogueJson().dump(2).c_str());
            return 0;
        case Mode::error:
            std::fprintf(stderr, "tonavirk: %s\n\n%s", line.error.c_str(), tonavirk::usageText().c_str());
            return 2;
        case Mode::window:
            break;
    }

    app = gtk_application_new("org.tonavirk.Tonavirk", G_APPLICATION_DEFAULT_FLAGS);
    delegate = new tonavirk::AppDelegate();
    delegate->attach(app);
    g_unix_signal_add(SIGTERM, quitOnSignal, nullptr);
    g_unix_signal_add(SIGINT, quitOnSignal, nullptr);
    // Options are handled above: GTK gets none of them.
    int status = g_application_run(G_APPLICATION(app), 0, nullptr);
    delete delegate;
    g_object_unref(app);
    return status;
}
