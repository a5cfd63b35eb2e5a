// SPDX-License-Identifier: GPL-3.0-or-later
// Reading to OSC packet received on loopback and to MIDI control change received by a
// JACK client, beside reading to the page's delivery (the wait for the next 50 ms tick),
// all measured on the same readings in one run: a reader emits its sample number through
// the bridge, whose tap sends it over OSC and as a control change on the "Tonavirk" port
// of a jackd of its own (dummy backend, 64 frames at 48 kHz), while the bridge delivers it
// to a script target on the GLib main loop. Asserts nothing.
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "linux/glib_main_queue.h"
#include "output/midi_out.h"
#include "output/osc_out.h"
#include "support/jack_midi.h"
#include "support/no_motion.h"
#include "support/spawned_server.h"
#include "support/udp_receiver.h"

namespace {

using namespace tonavirk;
using Clock = std::chrono::steady_clock;

using testing::NoMotion;

class ClockReader final : public NativeReader {
public:
    const std::vector<ChannelInfo>& channels() const override { return channels_; }
    void start(EmitCallback emit) override { emit_ = std::move(emit); }
    void stop() override {}
    EmitCallback emit_;

private:
    std::vector<ChannelInfo> channels_{ChannelInfo{"mac.clock", "clock", "Clock"}};
};

// Records when each delivery reached the page, with the newest sample number in it.
class PageTarget final : public ScriptTarget {
public:
    void evaluateScript(const std::string& script) override {
        const auto at = Clock::now();
        const auto key = script.find("\"mac.clock\",");
        if (key == std::string::npos) return;
        const long sample = std::strtol(script.c_str() + key + 12, nullptr, 10);
        std::lock_guard<std::mutex> guard(lock);
        deliveries.emplace_back(sample, at);
    }
    std::mutex lock;
    std::vector<std::pair<long, Clock::time_point>> deliveries;
};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const int samples = argc > 1 ? std::atoi(argv[1]) : 600;
    testing::UdpReceiver receiver;
    auto opened = OscOut::open({{"127.0.0.1", receiver.port()}});
    auto out = *opened;

    // The server and its reader go after the port (declared first, destroyed last).
    std::unique_ptr<testing::JackServer> jack;
    std::unique_ptr<testing::JackMidiReceiver> midiReceiver;
    std::shared_ptr<MidiOut> midi;
    std::string midiMissing;
    if (!testing::haveProgram("jackd")) {
        midiMissing = "no jackd (scripts/install-deps.sh bench installs jackd2)";
    } else if (jack = std::make_unique<testing::JackServer>(64, true); !jack->running()) {
        midiMissing = "jackd -d dummy did not start";
    } else {
        auto port = MidiOut::openVirtualPort("Tonavirk", MidiApi::jack);
        midiReceiver = std::make_unique<testing::JackMidiReceiver>();
        if (!port) {
            midiMissing = port.error();
        } else if (!midiReceiver->open() || !midiReceiver->connectFrom("Tonavirk:Tonavirk")) {
            midiMissing = "the JACK reader did not connect";
        } else {
            midi = *port;
        }
    }

    auto queue = std::make_shared<GLibMainQueue>();
    auto reader = std::make_shared<ClockReader>();
    auto bridge = Bridge::create(queue, {reader}, std::make_shared<NoMotion>());
    auto page = std::make_shared<PageTarget>();
    bridge->setWebView(page);
    bridge->setReadingTap([out, midi](const std::string& id, double value) {
        out->send(id, value);
        // The sample number's low 7 bits: the events come in order, so the k-th is sample k.
        if (midi) midi->send(midiControlChange(1, 20, static_cast<double>(static_cast<long>(value) % 128) / 127));
    });
    bridge->scriptMessageReceived({{"type", "start"}});

    std::vector<Clock::time_point> emitted(static_cast<std::size_t>(samples));
    std::vector<Clock::time_point> received(static_cast<std::size_t>(samples));
    std::vector<bool> heard(static_cast<std::size_t>(samples), false);
    std::atomic<bool> stop{false};
    std::thread listener([&] {
        while (!stop) {
            auto m = receiver.receive(100);
            if (!m || m->values.empty()) continue;
            const auto i = static_cast<std::size_t>(m->values[0]);
            if (i < received.size()) {
                received[i] = Clock::now();
                heard[i] = true;
            }
        }
    });

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread emitter([&] {
        // Readings at no fixed phase to the 50 ms grid, 0.5-15 ms apart, like a mix of
        // motion (100 Hz) and the slower readers.
        std::mt19937 random(7);
        std::uniform_int_distribution<int> gap(500, 15000);
        for (int i = 0; i < samples; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(gap(random)));
            emitted[static_cast<std::size_t>(i)] = Clock::now();
            reader->emit_("mac.clock", i);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        g_idle_add(
            [](gpointer l) {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop);
    });
    g_main_loop_run(loop);
    emitter.join();
    stop = true;
    listener.join();
    bridge->shutdown();
    g_main_loop_unref(loop);

    std::vector<double> osc, pageWait;
    for (std::size_t i = 0; i < emitted.size(); ++i) {
        if (heard[i]) osc.push_back(ms(received[i] - emitted[i]));
        // The reading (or a newer one of the same channel) reaches the page with the first
        // delivery that holds it.
        for (const auto& [sample, at] : page->deliveries) {
            if (sample >= static_cast<long>(i)) {
                pageWait.push_back(ms(at - emitted[i]));
                break;
            }
        }
    }
    std::vector<double> midiWait;
    if (midi) {
        midiReceiver->waitFor(emitted.size());
        // An event carries its sample's low 7 bits: a lost one is skipped, never mistaken.
        std::size_t sample = 0;
        for (const auto& event : midiReceiver->events()) {
            while (sample < emitted.size() && sample % 128 != event.bytes[2]) ++sample;
            if (sample == emitted.size()) break;
            midiWait.push_back(ms(event.at - emitted[sample++]));
        }
    }
    std::printf(
        "%d readings, %zu OSC packets received, %zu MIDI events received, %zu reached the page, %llu OSC "
        "drops\n",
        samples, osc.size(), midiWait.size(), pageWait.size(), static_cast<unsigned long long>(out->dropped()));
    std::printf("reading -> OSC packet on loopback: p50 %.3f ms, p99 %.3f ms\n", percentile(osc, 0.5),
                percentile(osc, 0.99));
    if (midi) {
        std::printf(
            "reading -> MIDI event at a JACK client (64-frame periods): p50 %.3f ms, p99 %.3f ms; %llu "
            "dropped by the port's queue\n",
            percentile(midiWait, 0.5), percentile(midiWait, 0.99), static_cast<unsigned long long>(midi->dropped()));
    } else {
        std::printf("reading -> MIDI event: not measured, %s\n", midiMissing.c_str());
    }
    std::printf("reading -> page delivery (next 50 ms tick): p50 %.3f ms, p99 %.3f ms\n", percentile(pageWait, 0.5),
                percentile(pageWait, 0.99));
    std::printf("ratio page/OSC: p50 %.0fx, p99 %.0fx\n", percentile(pageWait, 0.5) / percentile(osc, 0.5),
                percentile(pageWait, 0.99) / percentile(osc, 0.99));
    return 0;
}
