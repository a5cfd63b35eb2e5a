// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/headless.h"

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>

#include "app/reader_table.h"
#include "app/sensor_report.h"
#include "output/osc_out.h"

namespace tonavirk {

namespace {

// Both signal sources call this. Returning G_SOURCE_CONTINUE keeps each source installed until it
// is removed after the loop, so a second signal before then only asks the loop to quit again.
gboolean quitLoop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;  // removed on the way out
}

}  // namespace

// Setup runs in order: open the OSC targets, install the signal sources, report the channels on
// stderr, start the readers and motion, then block in the loop. Everything is stopped after the
// loop returns.
int runHeadless(const std::vector<OscTarget>& targets) {
    auto opened = OscOut::open(
        targets, [](const std::string& message) { std::fprintf(stderr, "tonavirk: %s\n", message.c_str()); });
    if (!opened) {
        std::fprintf(stderr, "tonavirk: %s\n", opened.error().c_str());
        return 1;
    }
    auto out = *std::move(opened);
    // The lambda keeps its own copy of the shared sender, so each reader that is handed emit can
    // still send through it.
    const EmitCallback emit = [out](const std::string& id, double value) { out->send(id, value); };

    // Bluetooth and motion report through GLib: the default main context runs them.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    const guint term = g_unix_signal_add(SIGTERM, quitLoop, loop);
    const guint interrupt = g_unix_signal_add(SIGINT, quitLoop, loop);

    // The channels it sends and those absent here, with the reasons `--sensors` gives.
    auto sensors = makeSensors();
    const auto motion = makeMotionClient();
    std::vector<Discovery> discoveries;
    std::string sent, absent;
    std::size_t channels = 0;
    const auto& motionChannels = motion->channels();
    const auto isMotion = [&](const std::string& id) {
        return std::any_of(motionChannels.begin(), motionChannels.end(), [&](const auto& c) { return c.id == id; });
    };
    for (const auto& state : channelStates(sensors, *motion, discoveries)) {
        // Motion's channels come once the tool runs, which needs it beside the app.
        if (state.offered && (motion->available() || !isMotion(state.info->id))) {
            sent += (sent.empty() ? "" : ", ") + state.info->id;
            ++channels;
        } else {
            absent += "tonavirk: not sent, " + state.info->id + ": " + state.source + "\n";
        }
    }
    std::string list;
    for (const auto& target : targets) list += (list.empty() ? "" : ", ") + formatOscTarget(target);
    std::fprintf(stderr, "tonavirk: sending %zu channels over OSC to %s until interrupted: %s\n%s", channels,
                 list.c_str(), sent.c_str(), absent.c_str());
    std::vector<std::shared_ptr<NativeReader>> readers;
    readers.reserve(sensors.size());
    for (auto& sensor : sensors) readers.push_back(std::move(sensor.reader));

    for (const auto& reader : readers) {
        // Readers with no channels are not started, but every reader is stopped after the loop.
        if (!reader->channels().empty()) reader->start(emit);
    }
    if (motion->available()) {
        motion->start(emit, [](const std::string& status, const std::optional<std::string>& message) {
            if (status != "on") std::fprintf(stderr, "tonavirk: motion: %s\n", message.value_or(status).c_str());
        });
    }

    g_main_loop_run(loop);

    for (const auto& reader : readers) reader->stop();
    motion->stop();
    g_source_remove(term);
    g_source_remove(interrupt);
    g_main_loop_unref(loop);
    // The total is dropped plus sent, so 3 dropped and 997 sent prints "3 of 1000". The exit
    // status stays 0 either way.
    if (out->dropped() > 0) {
        std::fprintf(stderr, "tonavirk: %llu of %llu OSC messages could not be sent\n",
                     static_cast<unsigned long long>(out->dropped()),
                     static_cast<unsigned long long>(out->dropped()) + static_cast<unsigned long long>(out->sent()));
    }
    return 0;
}

}  // namespace tonavirk
