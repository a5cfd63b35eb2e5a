// SPDX-License-Identifier: GPL-3.0-or-later
// Gesture to sound with the native engine, beside the same readings to OSC, MIDI and the
// page's delivery tick, in one run; then the engine's processor time playing each
// built-in preset. Run by bench/sound/run.sh beside a PipeWire of its own (a null sink,
// recorded from its monitor by a capture stream in this process). Asserts nothing.
//
// A gesture is a reading that opens a voice (loudness 0 -> 0.9, the page's shortest glide)
// after a quiet while: its latency is from the reading's emit on a reader's thread to the
// first sample of it the sink takes (the graph cycle that carries it, timed by the driver's
// clock, plus the sample's place in the cycle).
#include <glib.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <time.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "linux/glib_main_queue.h"
#include "output/midi_out.h"
#include "output/osc_out.h"
#include "output/sound/pipewire_output.h"
#include "output/sound/sound_engine.h"
#include "support/jack_midi.h"
#include "support/no_motion.h"
#include "support/spawned_server.h"
#include "support/udp_receiver.h"

#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

namespace {

using namespace tonavirk;
using Clock = std::chrono::steady_clock;

// Nanoseconds on CLOCK_MONOTONIC, the clock that onsetAfter treats the capture times as being on,
// so emit times and sink times can be subtracted directly.
std::int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Takes the vector by value, so sorting does not reorder the caller's data; an empty vector
// reports 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Index is floor(p·n), capped at n−1: with 200 values, p 0.95 picks index 190 and p 0.5 picks
    // index 100.
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The first three fields of /proc/loadavg are the 1, 5 and 15 minute load averages; if the file
// cannot be read the strings stay empty.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// One fake reader with the single channel mac.roll; the gesture thread drives it by calling emit_
// directly.
class GestureReader final : public NativeReader {
public:
    const std::vector<ChannelInfo>& channels() const override { return channels_; }
    void start(EmitCallback emit) override { emit_ = std::move(emit); }
    void stop() override {}
    // Set only by start; calling it before then would call an empty std::function, which throws
    // std::bad_function_call.
    EmitCallback emit_;

private:
    std::vector<ChannelInfo> channels_{ChannelInfo{"mac.roll", "motion.roll", "Roll"}};
};

// Records the arrival time of each script that mentions "mac.roll" in quotes and ignores every
// other script.
class PageTarget final : public ScriptTarget {
public:
    void evaluateScript(const std::string& script) override {
        // The quotes keep the search to the channel id as a JSON string.
        if (script.find("\"mac.roll\"") == std::string::npos) return;
        std::lock_guard<std::mutex> guard(lock);
        deliveries.push_back(nowNs());
    }
    // The lock guards deliveries between whichever thread evaluates scripts and the main thread,
    // which reads them after the run.
    std::mutex lock;
    std::vector<std::int64_t> deliveries;
};

// The sink's monitor, captured in PipeWire's data thread: each cycle's first sample's time
// on the driver's clock, and the samples (left channel) in one preallocated array.
class MonitorCapture {
public:
    // Both arrays are preallocated so onProcess never allocates; cycles_ allows one entry per 64
    // frames. For example, 100 seconds gives 4,800,000 samples and 75,000 cycle slots.
    explicit MonitorCapture(std::size_t seconds) : samples_(seconds * 48000), cycles_(seconds * 48000 / 64) {}
    // The loop thread is stopped first so onProcess cannot run while the stream, core and context
    // are torn down in that order.
    ~MonitorCapture() {
        if (loop_) pw_thread_loop_stop(loop_);
        if (stream_) pw_stream_destroy(stream_);
        if (core_) pw_core_disconnect(core_);
        if (context_) pw_context_destroy(context_);
        if (loop_) pw_thread_loop_destroy(loop_);
    }
    // The loop thread is already running while the stream is set up, so the setup runs with the
    // loop locked. On failure the destructor frees whatever was created.
    bool start(const std::string& sink) {
        loop_ = pw_thread_loop_new("monitor", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                                  pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (!core_) {
            pw_thread_loop_unlock(loop_);
            return false;
        }
        events_.version = PW_VERSION_STREAM_EVENTS;
        events_.process = onProcess;
        // A capture-less lambda converts to the C function pointer the events table needs. It
        // keeps the position area that PipeWire hands over, and onProcess records nothing until
        // that area is set.
        events_.io_changed = [](void* data, std::uint32_t id, void* area, std::uint32_t) {
            if (id == SPA_IO_Position)
                static_cast<MonitorCapture*>(data)->position_ = static_cast<spa_io_position*>(area);
        };
        // The stream targets the sink and captures its monitor, asking for a 128-frame quantum at
        // 48 kHz.
        stream_ = pw_stream_new(core_, "bench-monitor",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_TARGET_OBJECT, sink.c_str(), PW_KEY_STREAM_CAPTURE_SINK,
                                                  "true", PW_KEY_NODE_LATENCY, "128/48000", nullptr));
        pw_stream_add_listener(stream_, &listener_, &events_, this);
        // The format pod lives in this stack buffer, which only has to outlast pw_stream_connect.
        std::uint8_t buffer[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer, sizeof buffer);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.channels = 2;
        info.rate = 48000;
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        // A single offered format: interleaved 32-bit float stereo at 48 kHz. This fixes the 8
        // bytes per frame that onProcess divides by.
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        // MAP_BUFFERS makes d.data readable memory; RT_PROCESS runs onProcess in PipeWire's data
        // thread rather than the loop thread.
        const int result =
            pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                              static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                           PW_STREAM_FLAG_RT_PROCESS),
                              params, 1);
        pw_thread_loop_unlock(loop_);
        // pw_stream_connect reports failure as a negative result.
        return result >= 0;
    }
    // The time on CLOCK_MONOTONIC of the first sample above `threshold` after `from`; -1 if none.
    std::int64_t onsetAfter(std::int64_t from, float threshold) const {
        // The count is loaded once, and this load pairs with the release store in onProcess, so
        // only fully written cycles are scanned while capture may still be adding more.
        const std::size_t cycles = cycleCount_.load();
        for (std::size_t c = 0; c < cycles; ++c) {
            const auto& cycle = cycles_[c];
            // Skips cycles that end before from. A cycle's end is its start plus frames·1e9/48000
            // ns; for example, 128 frames last 2,666,666 ns.
            if (cycle.nsec + static_cast<std::int64_t>(cycle.frames) * 1000000000 / 48000 < from) continue;
            // A sample's time is its cycle's driver time plus its place in the cycle, which
            // matches the latency definition given above.
            for (std::uint32_t i = 0; i < cycle.frames; ++i) {
                const std::int64_t at = cycle.nsec + static_cast<std::int64_t>(i) * 1000000000 / 48000;
                if (at >= from && std::fabs(samples_[cycle.first + i]) > threshold) return at;
            }
        }
        return -1;
    }
    std::size_t frames() const { return written_.load(); }

private:
    // nsec is the driver clock at the cycle's start, first is the index in samples_ of its first
    // frame, and frames is its length.
    struct Cycle {
        std::int64_t nsec;
        std::size_t first;
        std::uint32_t frames;
    };
    static void onProcess(void* data) {
        auto* self = static_cast<MonitorCapture*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
        // With no buffer available, nothing is recorded for this cycle.
        if (!buffer) return;
        const spa_data& d = buffer->buffer->datas[0];
        const auto* in = static_cast<const float*>(d.data);
        // The chunk size is in bytes, and one stereo float frame is 8 bytes.
        const std::uint32_t frames = d.chunk->size / 8;
        // Relaxed loads are enough here because only this thread writes the two counters.
        const std::size_t first = self->written_.load(std::memory_order_relaxed);
        const std::size_t cycle = self->cycleCount_.load(std::memory_order_relaxed);
        // A cycle is dropped if it has no data, if no position area is set yet, or if either array
        // is full. Once the arrays fill, later sound is not recorded and onsetAfter sees only what
        // fit.
        if (in && self->position_ && first + frames <= self->samples_.size() && cycle < self->cycles_.size()) {
            // The chunk offset in bytes divided by 8 gives its first frame. Index 2·frame then
            // picks the left channel of the interleaved pair.
            for (std::uint32_t i = 0; i < frames; ++i) self->samples_[first + i] = in[2 * (d.chunk->offset / 8 + i)];
            self->cycles_[cycle] = {static_cast<std::int64_t>(self->position_->clock.nsec), first, frames};
            // The release on cycleCount_, stored last, makes the samples and the Cycle entry
            // visible to any thread that loads that count.
            self->written_.store(first + frames, std::memory_order_release);
            self->cycleCount_.store(cycle + 1, std::memory_order_release);
        }
        // The buffer is queued back even when it was not recorded, so the stream keeps cycling.
        pw_stream_queue_buffer(self->stream_, buffer);
    }
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    pw_stream_events events_{};
    spa_io_position* position_ = nullptr;
    std::vector<float> samples_;
    std::vector<Cycle> cycles_;
    std::atomic<std::size_t> written_{0};
    std::atomic<std::size_t> cycleCount_{0};
};

// Gives the engine a 48 kHz output with 128-frame blocks that plays nothing. The voices are then
// rendered by renderForTest calls instead.
struct OfflineOutput final : sound::SoundOutput {
    double sampleRate() const override { return 48000; }
    std::size_t maxFrames() const override { return 128; }
    sound::OutputStats stats() const override { return {}; }
    void stop() override {}
};

// Processor time of this process's threads whose name starts with `prefix`, in ns.
std::int64_t threadTime(const std::string& prefix) {
    std::int64_t total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    // Each entry under /proc/self/task is one thread of this process.
    while (dirent* entry = readdir(tasks)) {
        // Skips the . and .. entries.
        if (entry->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        // comm holds the thread's name, which the kernel cuts to 15 characters; "tonavirk-audio"
        // has 14, so it fits. rfind(prefix, 0) == 0 is a starts-with test.
        std::getline(std::ifstream(base + "/comm"), name);
        if (name.rfind(prefix, 0) != 0) continue;
        std::int64_t onCpu = 0;
        // The first field of schedstat is time spent on a processor in ns. A thread that has
        // exited, or a file that cannot be read, adds 0.
        std::ifstream(base + "/schedstat") >> onCpu;
        total += onCpu;
    }
    closedir(tasks);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments: gesture count (default 200), a presets file (optional), and seconds per preset
    // (default 10).
    const int gestures = argc > 1 ? std::atoi(argv[1]) : 200;
    const char* presetsFile = argc > 2 ? argv[2] : nullptr;
    const double presetSeconds = argc > 3 ? std::atof(argv[3]) : 10;
    const char* sink = std::getenv("TONAVIRK_TEST_SINK");
    // Without the sink name that the run script sets, the program prints why and exits 0, so a
    // machine without a sound server does not fail the run.
    if (!sink) {
        std::printf("no sound server: run bench/sound/run.sh (%s)\n",
                    std::getenv("TONAVIRK_NO_PIPEWIRE") ? std::getenv("TONAVIRK_NO_PIPEWIRE") : "no null sink");
        return 0;
    }
    // pw_init comes before any PipeWire use: the capture here and the engine's output.
    pw_init(nullptr, nullptr);
    std::printf("load average at the start: %s; %u processors\n", loadAverage().c_str(),
                std::thread::hardware_concurrency());

    testing::UdpReceiver receiver;
    auto opened = OscOut::open({{"127.0.0.1", receiver.port()}});
    auto out = *opened;
    std::unique_ptr<testing::JackServer> jack;
    std::unique_ptr<testing::JackMidiReceiver> midiReceiver;
    std::shared_ptr<MidiOut> midi;
    std::string midiMissing;
    // Each step records in midiMissing the first reason MIDI cannot be measured; midi stays null
    // unless every step succeeds.
    if (!testing::haveProgram("jackd")) {
        midiMissing = "no jackd";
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

    // About 0.45 s of capture per gesture, plus 10 s. A gesture averages 0.35 s of quiet plus 60
    // ms held, so 200 gestures take about 82 s against 100 s captured.
    const std::size_t captureSeconds = static_cast<std::size_t>(gestures) * 45 / 100 + 10;
    MonitorCapture capture(captureSeconds);
    if (!capture.start(sink)) {
        std::printf("the sink's monitor could not be captured\n");
        return 1;
    }
    // The engine's output factory opens a PipeWire output; the second argument is left at its
    // default.
    sound::SoundEngine engine([](sound::RenderTarget& target,
                                 sound::OutputLost lost) { return sound::openPipeWireOutput(target, std::move(lost)); },
                              {});
    // One sine voice with fixed pitch and brightness. Loudness follows mac.roll linearly from
    // input 0..1 to 0..0.9 with no smoothing, so a reading of 1 gives 0.9 and a reading of 0 gives
    // silence.
    const std::string voices =
        R"([{"name":"Gesture","wave":"sine","filter":"lowpass","params":{"pitch":{"value":440},)"
        R"("loudness":{"channel":"mac.roll","source":"value","in":[0,1],"out":[0,0.9],"curve":"linear",)"
        R"("smoothing":0,"scale":"none","root":"C","fallback":0},"brightness":{"value":8000}}}])";
    // Nothing is measured unless the engine answers playing.
    const auto answer = engine.configure(R"({"on":true,"volume":1,"muted":false,"voices":)" + voices + "}");
    if (answer.state != sound::SoundEngine::State::playing) {
        std::printf("the engine does not play: %s\n", answer.message.c_str());
        return 1;
    }

    auto queue = std::make_shared<GLibMainQueue>();
    auto reader = std::make_shared<GestureReader>();
    auto bridge = Bridge::create(queue, {reader}, std::make_shared<testing::NoMotion>());
    auto page = std::make_shared<PageTarget>();
    bridge->setWebView(page);
    // Each reading goes to OSC, as MIDI control change 20 on channel 1, and to the engine, so all
    // three paths start from the same reading.
    bridge->setReadingTap([&](const std::string& id, double value) {
        out->send(id, value);
        if (midi) midi->send(midiControlChange(1, 20, value));
        engine.apply(id, value);
    });
    // Sends the bridge a start message, as the page would.
    bridge->scriptMessageReceived({{"type", "start"}});

    std::vector<std::int64_t> emitted;
    // One slot per gesture, -1 until a packet for that gesture arrives. It is written only by the
    // listener thread and read after that thread is joined.
    std::vector<std::int64_t> oscAt(static_cast<std::size_t>(gestures), -1);
    std::atomic<int> current{-1};
    std::atomic<bool> stop{false};
    // The 100 ms receive timeout lets the thread notice stop within about 100 ms.
    std::thread listener([&] {
        while (!stop) {
            auto m = receiver.receive(100);
            // Packets below 0.5 are the 0 readings between gestures; the first packet of 0.5 or
            // more after current changes marks the gesture.
            if (!m || m->values.empty() || m->values[0] < 0.5f) continue;
            const int g = current.load();
            if (g >= 0 && oscAt[static_cast<std::size_t>(g)] < 0) oscAt[static_cast<std::size_t>(g)] = nowNs();
        }
    });

    // Uses the default GLib context and runs on the main thread until the gesture thread asks it
    // to quit.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread gesturer([&] {
        // A fixed seed gives the same quiet gaps in every run.
        std::mt19937 random(11);
        std::uniform_int_distribution<int> wait(300000, 400000);  // us of quiet before each gesture
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int g = 0; g < gestures; ++g) {
            // A 0 before each gesture, then 300 to 400 ms of quiet, so each gesture is a rise from
            // silence.
            reader->emit_("mac.roll", 0);
            std::this_thread::sleep_for(std::chrono::microseconds(wait(random)));
            // current is set before the emit so that an OSC packet caused by this gesture is
            // credited to it.
            current.store(g);
            // emitted is written only by this thread and read after join. Its times increase,
            // which the later upper_bound relies on.
            emitted.push_back(nowNs());
            reader->emit_("mac.roll", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        reader->emit_("mac.roll", 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The quit is posted as an idle source on the main loop, which runs it once sources of
        // higher priority have been handled.
        g_idle_add(
            [](gpointer l) {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop);
    });
    g_main_loop_run(loop);
    gesturer.join();
    stop = true;
    listener.join();
    // Both threads are joined before the bridge shuts down, so no reading is emitted into a bridge
    // that has been shut down.
    bridge->shutdown();

    const auto stats = engine.stats();
    std::vector<double> sinkMs, oscMs, midiMs, pageMs;
    int missed = 0;
    for (std::size_t g = 0; g < emitted.size(); ++g) {
        // An onset is the first sink sample above 0.003 in absolute value after the emit; none at
        // all, or none within 300,000,000 ns (300 ms), counts as missed.
        const std::int64_t onset = capture.onsetAfter(emitted[g], 0.003F);
        if (onset < 0 || onset - emitted[g] > 300000000) {
            ++missed;
        } else {
            sinkMs.push_back(static_cast<double>(onset - emitted[g]) / 1e6);
        }
        if (oscAt[g] >= 0) oscMs.push_back(static_cast<double>(oscAt[g] - emitted[g]) / 1e6);
        std::lock_guard<std::mutex> guard(page->lock);
        // Takes the first delivery at or after the emit; deliveries are in time order because each
        // is appended under the lock with a monotonic time.
        for (auto at : page->deliveries) {
            if (at >= emitted[g]) {
                pageMs.push_back(static_cast<double>(at - emitted[g]) / 1e6);
                break;
            }
        }
    }
    if (midi) {
        // Two events per gesture: the 0 and the 127.
        midiReceiver->waitFor(emitted.size() * 2);
        // Each gesture is a control change 0 then 127: a 127 belongs to the last gesture
        // emitted before it (one lost is skipped, never matched to the next gesture).
        for (const auto& event : midiReceiver->events()) {
            if (event.bytes[2] != 127) continue;
            // This subtraction treats the event's time since its epoch as CLOCK_MONOTONIC
            // nanoseconds, as nowNs returns.
            const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(event.at.time_since_epoch()).count();
            // upper_bound finds the first emit after the event, so the emit before it belongs to
            // the gesture that produced the 127.
            auto after = std::upper_bound(emitted.begin(), emitted.end(), at);
            // A 127 that came before any emit is skipped.
            if (after == emitted.begin()) continue;
            midiMs.push_back(static_cast<double>(at - *(after - 1)) / 1e6);
        }
    }
    // Prints the 50th, 95th and 99th percentiles, then how many values they come from.
    auto row = [](const char* what, const std::vector<double>& v) {
        std::printf("  %-52s p50 %7.2f ms  p95 %7.2f ms  p99 %7.2f ms  (%zu)\n", what, percentile(v, 0.5),
                    percentile(v, 0.95), percentile(v, 0.99), v.size());
    };
    std::printf("%d gestures (reading -> ...), load average now %s\n", gestures, loadAverage().c_str());
    row("native engine: sound at the sink", sinkMs);
    row("OSC packet on loopback", oscMs);
    if (midi) {
        row("MIDI event at a JACK client (64-frame periods)", midiMs);
    } else {
        std::printf("  MIDI: not measured, %s\n", midiMissing.c_str());
    }
    row("page delivery (its 50 ms tick; WebAudio adds ~100 ms)", pageMs);
    if (missed) std::printf("  %d gestures not heard within 300 ms\n", missed);
    // Printed only when the engine reports figures. Period in ms is 1000·period/rate; for example,
    // 128 frames at 48000 Hz gives 2.67 ms.
    if (stats) {
        std::printf(
            "  stream: %u-frame periods at %.0f Hz (%.2f ms), %llu cycles, %llu xruns, %llu late, worst wake-up "
            "%.2f ms, %s priority %d\n",
            stats->period, stats->sampleRate, 1000.0 * stats->period / stats->sampleRate,
            static_cast<unsigned long long>(stats->cycles), static_cast<unsigned long long>(stats->xruns),
            static_cast<unsigned long long>(stats->late), stats->worstWakeMs,
            stats->schedPolicy == SCHED_FIFO ? "SCHED_FIFO"
            : stats->schedPolicy == SCHED_RR ? "SCHED_RR"
                                             : "SCHED_OTHER",
            stats->schedPriority);
    }

    // The engine's processor time per built-in preset, fed like motion (100 Hz per channel).
    if (presetsFile) {
        std::ifstream in(presetsFile);
        const auto presets = nlohmann::json::parse(in, nullptr, false);
        const std::string dataThread = "tonavirk-audio";  // the stream names it when asked for its figures
        // The result is discarded; the call comes before threadTime looks for the thread by name.
        engine.stats();
        std::printf("engine's processor time (its PipeWire data thread, \"%s\"), %.0f s a preset:\n",
                    dataThread.c_str(), presetSeconds);
        double busiest = 0;
        std::string busiestName;
        for (const auto& preset : presets) {
            const std::string name = preset.value("name", "?");
            // The same live engine is reconfigured for each preset at volume 0.6; a preset the
            // engine refuses is reported and skipped.
            const auto a = engine.configure(R"({"on":true,"volume":0.6,"voices":)" + preset["voices"].dump() + "}");
            if (a.state != sound::SoundEngine::State::playing) {
                std::printf("  %-20s refused: %s\n", name.c_str(), a.message.c_str());
                continue;
            }
            // Every param that names a channel adds it; a channel named by two params is fed twice
            // per step.
            std::vector<std::string> channels;
            for (const auto& voice : preset["voices"]) {
                for (const auto& [param, spec] : voice["params"].items()) {
                    if (spec.contains("channel")) channels.push_back(spec["channel"]);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            engine.collect();
            std::atomic<bool> feeding{true};
            // Feeds a random walk in [0, 1], with steps up to ±0.05 and seed 3, scaled by 100, to
            // every channel every 10 ms, which is about 100 Hz per channel.
            std::thread feeder([&] {
                std::mt19937 random(3);
                std::uniform_real_distribution<double> step(-0.05, 0.05);
                double x = 0.5;
                while (feeding) {
                    x = std::clamp(x + step(random), 0.0, 1.0);
                    for (const auto& id : channels) engine.apply(id, x * 100);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
            const auto t0 = nowNs();
            const auto c0 = threadTime(dataThread);
            std::this_thread::sleep_for(std::chrono::duration<double>(presetSeconds));
            // Data-thread processor ns over wall-clock ns, as a percentage; for example, 200 ms of
            // processor time over 10 s gives 2 %.
            const double share =
                100.0 * static_cast<double>(threadTime(dataThread) - c0) / static_cast<double>(nowNs() - t0);
            feeding = false;
            feeder.join();
            // The voices alone: the same list rendered offline in 128-frame blocks, timed.
            sound::SoundEngine offline(
                [](sound::RenderTarget&,
                   sound::OutputLost) -> std::variant<std::unique_ptr<sound::SoundOutput>, std::string> {
                    return std::unique_ptr<sound::SoundOutput>(new OfflineOutput);
                },
                {});
            // The same voices and volume, but the output plays nothing, so only rendering is
            // timed.
            offline.configure(R"({"on":true,"volume":0.6,"voices":)" + preset["voices"].dump() + "}");
            std::vector<float> block(256);
            // Blocks covering presetSeconds of sound; for example, 10 s gives 3750 blocks of 128
            // frames.
            const int blocks = static_cast<int>(presetSeconds * 48000 / 128);
            const auto r0 = Clock::now();
            for (int b = 0; b < blocks; ++b) {
                // Every 4 blocks, about 10.7 ms of sound, each channel gets 50 + 40·sin(0.01·b),
                // which stays between 10 and 90.
                if (b % 4 == 0) {
                    for (const auto& id : channels) offline.apply(id, 50 + 40 * std::sin(b * 0.01));
                }
                offline.renderForTest(block.data(), 128);
            }
            // Wall time to render presetSeconds of sound, as a share of presetSeconds of real
            // time.
            const double render = 100.0 * std::chrono::duration<double>(Clock::now() - r0).count() / presetSeconds;
            std::printf("  %-20s %5.2f %% of a core (the voices alone, offline: %.2f %%)\n", name.c_str(), share,
                        render);
            // Tracks the highest live share; if no preset plays above 0 %, busiestName stays
            // empty.
            if (share > busiest) {
                busiest = share;
                busiestName = name;
            }
        }
        std::printf("busiest: %s at %.2f %% of a core (target <= 2 %%)\n", busiestName.c_str(), busiest);
    }
    // The engine is stopped before the main loop is released.
    engine.stop();
    g_main_loop_unref(loop);
    return 0;
}
