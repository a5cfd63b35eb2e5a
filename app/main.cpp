// SPDX-License-Identifier: GPL-3.0-or-later
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>

#include "app/app_delegate.h"
#include "app/command_line.h"
#include "app/headless.h"
#include "app/native_sound.h"
#include "app/renderer_choice.h"
#include "app/sensor_report.h"
#include "bridge/channel_catalogue.h"
#include "output/osc_out.h"
#include "output/router.h"

namespace {

GtkApplication* app = nullptr;
tonavirk::AppDelegate* delegate = nullptr;

// Ctrl+C in a terminal or a polite kill quits like the Quit item, so the
// bridge shuts down and the window size is kept.
gboolean quitOnSignal(gpointer /*unused*/) {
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
        case Mode::headless:
            return tonavirk::runHeadless(line.oscTargets);
        case Mode::window:
            break;
    }

    // Before GTK reads its renderer and before any thread exists to race setenv.
    tonavirk::chooseRendererForThisComputer();
    std::shared_ptr<tonavirk::OscOut> osc;
    if (!line.oscTargets.empty()) {
        auto opened = tonavirk::OscOut::open(line.oscTargets, [](const std::string& message) {
            std::fprintf(stderr, "tonavirk: %s\n", message.c_str());
        });
        if (!opened) {
            std::fprintf(stderr, "tonavirk: %s\n", opened.error().c_str());
            return 1;
        }
        osc = *std::move(opened);
    }

    app = tonavirk::newApplication("org.tonavirk.Tonavirk", G_APPLICATION_DEFAULT_FLAGS);
    delegate = new tonavirk::AppDelegate();
    // The page's routes may name this computer's ports or the --osc targets.
    auto router = std::make_shared<tonavirk::Router>(
        line.oscTargets, [](const std::string& message) { std::fprintf(stderr, "tonavirk: %s\n", message.c_str()); });
    // The page's voices played natively, when the page asks and a sound server answers.
    auto sound = tonavirk::NativeSound::create(delegate->mainQueue(), delegate->pagePoster());
    delegate->setSoundTarget(sound);
    delegate->setReadingTap([osc, router, sound](const std::string& id, double value) {
        if (osc) osc->send(id, value);
        router->apply(id, value);
        sound->apply(id, value);
    });
    delegate->setRoutesHandler([router](const std::string& text) { return router->setRoutes(text); });
    delegate->setStopTap([router](const std::vector<std::string>& ids) { router->channelsStopped(ids); });
    delegate->attach(app);
    g_unix_signal_add(SIGTERM, quitOnSignal, nullptr);
    g_unix_signal_add(SIGINT, quitOnSignal, nullptr);
    // Options are handled above: GTK gets none of them.
    int status = g_application_run(G_APPLICATION(app), 0, nullptr);
    // The window is closed or the app told to quit: no note is left sounding.
    router->stop();
    sound->stop();
    delete delegate;
    g_object_unref(app);
    return status;
}
