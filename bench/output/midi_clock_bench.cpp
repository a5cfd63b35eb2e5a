// SPDX-License-Identifier: GPL-3.0-or-later
// MIDI clock jitter at a JACK client: the app's clock (absolute-time sleeps) and, one after
// the other in the same run on the same port, a naive peer that sleeps one interval after
// each clock, both at 120 BPM for 10 s on a jackd of their own (dummy backend, 64 frames at 48 kHz, so a
// message waits at most 1.33 ms for its cycle). Each clock's time is when its cycle reached
// the client (the dummy backend's frame count runs slow on a loaded machine); its deviation is from the ideal grid (the
// nominal interval, placed at the run's mean offset). Prints p50/p99/max |deviation| and the peer's over ours. Asserts
// nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "output/midi_clock.h"
#include "output/midi_out.h"
#include "support/jack_midi.h"
#include "support/spawned_server.h"

namespace {

using namespace tonavirk;

constexpr double kBpm = 120;
constexpr double kRate = 48000;
constexpr int kPeriod = 64;
constexpr auto kRun = std::chrono::seconds(10);

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// |deviation| in ms of each time from the straight line that fits them best: the dummy
// backend's frames and the steady clock run at slightly different rates on a loaded
// machine, and a DAW following the clock takes its tempo from the clocks themselves.
std::vector<double> deviations(const std::vector<double>& times) {
    const auto n = static_cast<double>(times.size());
    if (times.size() < 2) return {};
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const auto x = static_cast<double>(i);
        sx += x;
        sy += times[i];
        sxx += x * x;
        sxy += x * times[i];
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double offset = (sy - slope * sx) / n;
    std::vector<double> out;
    for (std::size_t i = 0; i < times.size(); ++i)
        out.push_back(std::abs(times[i] - offset - slope * static_cast<double>(i)));
    return out;
}

// The clocks' server frames, in ms.
std::vector<double> frameTimes(const std::vector<testing::JackMidiReceiver::Event>& events) {
    std::vector<double> times;
    for (const auto& e : events) {
        if (e.bytes[0] == 0xF8) times.push_back(static_cast<double>(e.frame) / kRate * 1000);
    }
    return times;
}

double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main() {
    if (!testing::haveProgram("jackd")) {
        std::printf("MIDI clock: not measured, no jackd (scripts/install-deps.sh bench installs jackd2)\n");
        return 0;
    }
    testing::JackServer jack(kPeriod, true);
    if (!jack.running()) {
        std::printf("MIDI clock: not measured, jackd -d dummy did not start\n");
        return 0;
    }
    auto opened = MidiOut::openVirtualPort("Tonavirk", MidiApi::jack);
    if (!opened) {
        std::printf("MIDI clock: not measured, %s\n", opened.error().c_str());
        return 0;
    }
    auto port = *std::move(opened);
    testing::JackMidiReceiver receiver;
    if (!receiver.open() || !receiver.connectFrom("Tonavirk:Tonavirk")) {
        std::printf("MIDI clock: not measured, the JACK reader did not connect\n");
        return 0;
    }
    const auto settle = std::chrono::seconds(1);

    std::atomic<bool> stop{false};
    std::vector<double> peerSent;
    std::vector<double> ourSent;
    peerSent.reserve(1024);
    ourSent.reserve(1024);
    std::thread naive([&] {
        const auto interval = std::chrono::nanoseconds(midiClockInterval(kBpm));
        while (!stop) {
            peerSent.push_back(nowMs());
            port->send(midiTimingClock);
            std::this_thread::sleep_for(interval);
        }
    });
    std::this_thread::sleep_for(kRun);
    stop = true;
    naive.join();
    std::this_thread::sleep_for(settle);
    const auto peerEvents = receiver.events();
    {
        MidiClock clock(
            [&](const MidiMessage& m) {
                if (m == midiTimingClock) ourSent.push_back(nowMs());
                port->send(m);
            },
            kBpm);
        std::this_thread::sleep_for(kRun);
    }
    std::this_thread::sleep_for(settle);
    auto all = receiver.events();
    const std::vector<testing::JackMidiReceiver::Event> ourEvents(all.begin() + static_cast<long>(peerEvents.size()),
                                                                  all.end());

    const auto a = deviations(frameTimes(ourEvents));
    const auto b = deviations(frameTimes(peerEvents));
    const auto as = deviations(ourSent);
    const auto bs = deviations(peerSent);
    std::printf("MIDI clock at %.0f BPM for %lld s each; |deviation| from the best straight line of the ticks:\n", kBpm,
                static_cast<long long>(kRun.count()));
    std::printf("  at a JACK client, on the server's frames (%d-frame periods, %.2f ms):\n", kPeriod,
                kPeriod / kRate * 1000);
    std::printf("    absolute sleeps (the app's): %zu clocks, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", a.size(),
                percentile(a, 0.5), percentile(a, 0.99), percentile(a, 1));
    std::printf("    relative sleeps (peer):      %zu clocks, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", b.size(),
                percentile(b, 0.5), percentile(b, 0.99), percentile(b, 1));
    std::printf("  as sent by the clock's thread:\n");
    std::printf("    absolute sleeps (the app's): p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", percentile(as, 0.5),
                percentile(as, 0.99), percentile(as, 1));
    std::printf("    relative sleeps (peer):      p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", percentile(bs, 0.5),
                percentile(bs, 0.99), percentile(bs, 1));
    std::printf("  peer p99 / ours p99: %.1f at the client, %.1f as sent\n", percentile(b, 0.99) / percentile(a, 0.99),
                percentile(bs, 0.99) / percentile(as, 0.99));
    return 0;
}
