// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/sound/pipewire_output.h"

#include <pipewire/pipewire.h>
#include <pthread.h>
#include <sched.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/latency-utils.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

// PipeWire's and SPA's own macros (listeners, pod builders) are GNU statement expressions.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

namespace tonavirk::sound {

namespace {

// Together these form the node latency string "128/48000", a request for about 2.7 ms per cycle.
// The graph may choose another quantum and rate, which onParamChanged and onProcess read back.
constexpr std::uint32_t requestedPeriod = 128;
constexpr std::uint32_t nominalRate = 48000;
// Samples are interleaved FL/FR floats, so one frame is 2 × 4 = 8 bytes.
constexpr std::size_t channelCount = 2;

// error is the errno from a failed connect. These three codes read as "no server"; any other code
// is reported with its strerror text.
std::string noServer(int error) {
    if (error == EHOSTDOWN || error == ENOENT || error == ECONNREFUSED) return "no PipeWire sound server is running";
    return std::string("no PipeWire sound server answers (") + std::strerror(error) + ")";
}

void initialise() {
    // open and probePipeWire both call this. call_once runs pw_init exactly once per process, even
    // if two threads arrive together.
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// onProcess subtracts the graph clock's nsec stamp from this value to measure how late the data
// thread woke.
std::int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);  // vDSO: no system call
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The object owns the thread loop, context, core and stream. Callbacks other than onProcess run on
// the loop's thread under its lock. onProcess runs on PipeWire's data thread, because the stream
// is connected with RT_PROCESS.
class PipeWireOutput final : public SoundOutput {
public:
    PipeWireOutput(RenderTarget& target, OutputLost lost) : target_(target), lost_(std::move(lost)) {}
    // Teardown reverses creation: the stream goes in stop(), then the core, the context and
    // finally the loop.
    ~PipeWireOutput() override {
        stop();
        if (core_) pw_core_disconnect(core_);
        if (context_) pw_context_destroy(context_);
        if (loop_) pw_thread_loop_destroy(loop_);
    }

    // Returns no value on success, or a message on failure. Objects already made stay in the
    // members, and the destructor frees them.
    std::optional<std::string> open(double waitSeconds);

    // This stays 0 until the graph has given the stream a format.
    double sampleRate() const override { return rate_.load(); }
    // onProcess splits each cycle into renderAudio calls of at most this many frames. 8192 matches
    // the largest buffer size requested in onParamChanged.
    std::size_t maxFrames() const override { return maxFrames_; }
    OutputStats stats() const override;
    void stop() override;

private:
    static void onProcess(void* data);
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param);
    static void onIoChanged(void* data, std::uint32_t id, void* area, std::uint32_t size);
    static void onCoreError(void* data, std::uint32_t id, int seq, int res, const char* message);
    void fail(const std::string& why);

    RenderTarget& target_;
    OutputLost lost_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    // PipeWire keeps pointers to these hooks and event tables for as long as the listeners stay
    // registered, so they live as members.
    spa_hook coreListener_{};
    spa_hook streamListener_{};
    pw_stream_events streamEvents_{};
    pw_core_events coreEvents_{};
    bool stopped_ = false;  // main thread
    std::atomic<bool> failed_{false};
    std::string failure_;     // under the loop's lock
    bool streaming_ = false;  // under the loop's lock

    // Zero means no format has arrived yet. open waits until this becomes nonzero.
    std::atomic<double> rate_{0};
    std::size_t maxFrames_ = 8192;

    // Written by the data thread only, read anywhere.
    spa_io_position* position_ = nullptr;  // data thread
    std::uint64_t nextPosition_ = 0;       // data thread
    std::atomic<std::uint64_t> cycles_{0};
    std::atomic<std::uint64_t> xruns_{0};
    std::atomic<std::uint64_t> late_{0};
    // This is the largest wake delay seen since opening. It is never reset.
    std::atomic<std::int64_t> worstWakeNs_{0};
    std::atomic<std::uint32_t> period_{0};
    std::atomic<std::int64_t> delay_{0};
    // This is set with release ordering after thread_ is written, so stats reads thread_ only once
    // it holds a value.
    std::atomic<bool> haveThread_{false};
    mutable std::atomic<bool> named_{false};
    pthread_t thread_{};
};

std::optional<std::string> PipeWireOutput::open(double waitSeconds) {
    initialise();
    loop_ = pw_thread_loop_new("tonavirk-sound", nullptr);
    if (!loop_) return "PipeWire could not start its thread";
    // client-rt.conf loads module-rt: the data thread asks for real-time scheduling.
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (!context_) return "PipeWire could not make a context";
    // The loop thread starts before the connect. Everything after this point runs under the loop's
    // lock, so callbacks cannot run while the members are being set up.
    if (pw_thread_loop_start(loop_) < 0) return "PipeWire could not start its thread";

    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, pw_properties_new(PW_KEY_REMOTE_NAME, nullptr, nullptr), 0);
    if (!core_) {
        // errno is saved before unlocking, so the unlock cannot change it.
        const int error = errno;
        pw_thread_loop_unlock(loop_);
        return noServer(error);
    }
    coreEvents_.version = PW_VERSION_CORE_EVENTS;
    coreEvents_.error = onCoreError;
    pw_core_add_listener(core_, &coreListener_, &coreEvents_, this);

    char latency[32];
    std::snprintf(latency, sizeof latency, "%u/%u", requestedPeriod, nominalRate);
    auto* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
                                    "Music", PW_KEY_APP_NAME, "Tonavirk", PW_KEY_NODE_NAME, "tonavirk",
                                    PW_KEY_NODE_DESCRIPTION, "Tonavirk", PW_KEY_NODE_LATENCY, latency, nullptr);
    stream_ = pw_stream_new(core_, "Tonavirk", props);
    if (!stream_) {
        pw_thread_loop_unlock(loop_);
        return "PipeWire could not make a playback stream";
    }
    streamEvents_.version = PW_VERSION_STREAM_EVENTS;
    streamEvents_.process = onProcess;
    streamEvents_.state_changed = onStateChanged;
    streamEvents_.param_changed = onParamChanged;
    streamEvents_.io_changed = onIoChanged;
    pw_stream_add_listener(stream_, &streamListener_, &streamEvents_, this);

    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    // No rate: the stream takes the graph's, so nothing resamples it.
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.channels = channelCount;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // AUTOCONNECT lets the session manager link the stream to a sink. MAP_BUFFERS makes
    // datas[0].data point at mapped memory. RT_PROCESS calls onProcess on the data thread rather
    // than the loop thread.
    const int connected =
        pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                       PW_STREAM_FLAG_RT_PROCESS),
                          params, 1);
    if (connected < 0) {
        pw_thread_loop_unlock(loop_);
        // pw_stream_connect returns a negative errno, so it is negated for strerror.
        return std::string("PipeWire refused the playback stream (") + std::strerror(-connected) + ")";
    }
    // Wait for the format (the graph's rate) or a failure.
    timespec deadline{};
    // The deadline is waitSeconds from now. The timed wait releases the lock while it sleeps, and
    // onParamChanged and fail signal it awake. The loop re-checks its condition because a wake-up
    // need not mean a change.
    pw_thread_loop_get_time(loop_, &deadline, static_cast<std::int64_t>(waitSeconds * 1e9));
    while (rate_.load() == 0 && !failed_.load()) {
        if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) break;
    }
    std::optional<std::string> result;
    // A recorded failure is reported ahead of a missing format. A rate still at 0 when the
    // deadline passes means no sink ever gave the stream a format.
    if (failed_.load()) {
        result = failure_;
    } else if (rate_.load() == 0) {
        result = "the sound server gave the stream no output (no sound device or sink)";
    }
    pw_thread_loop_unlock(loop_);
    return result;
}

void PipeWireOutput::stop() {
    // The destructor also calls stop(), so the stopped_ check makes a second call return at once.
    // Because stopped_ is set before the disconnect, the UNCONNECTED state that the disconnect
    // causes is not reported through lost_ as a dropped stream.
    if (stopped_ || !loop_) return;
    stopped_ = true;
    pw_thread_loop_lock(loop_);
    if (stream_) {
        // Disconnecting waits for the data thread's process() under way to end.
        pw_stream_disconnect(stream_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
    }
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
}

OutputStats PipeWireOutput::stats() const {
    // The values are separate relaxed loads, so they need not describe one moment.
    OutputStats stats;
    stats.sampleRate = rate_.load();
    stats.period = period_.load();
    stats.cycles = cycles_.load();
    stats.xruns = xruns_.load();
    stats.late = late_.load();
    stats.worstWakeMs = static_cast<double>(worstWakeNs_.load()) / 1e6;
    stats.delayFrames = delay_.load();
    if (haveThread_.load()) {
        // PipeWire leaves its data thread unnamed: named here, off the audio thread, so
        // top -H and /proc show which thread plays the sound.
        if (!named_.exchange(true)) pthread_setname_np(thread_, "tonavirk-audio");
        sched_param param{};
        int policy = 0;
        if (pthread_getschedparam(thread_, &policy, &param) == 0) {
            // The reset-on-fork bit is masked off so the policy compares equal to plain constants
            // such as SCHED_FIFO.
            stats.schedPolicy = policy & ~SCHED_RESET_ON_FORK;
            stats.schedPriority = param.sched_priority;
        }
    }
    return stats;
}

void PipeWireOutput::fail(const std::string& why) {
    // On the loop's thread, under its lock.
    if (failed_.exchange(true)) return;
    failure_ = why;
    pw_thread_loop_signal(loop_, false);
    if (streaming_ && lost_) lost_(why);
}

void PipeWireOutput::onCoreError(void* data, std::uint32_t id, int /*seq*/, int res, const char* message) {
    auto* self = static_cast<PipeWireOutput*>(data);
    // Errors about objects other than the core are ignored. EPIPE means the connection to the
    // server broke.
    if (id != PW_ID_CORE) return;
    if (res == -EPIPE) {
        self->fail("the sound server went away");
    } else {
        self->fail(std::string("the sound server failed: ") + (message ? message : std::strerror(-res)));
    }
}

void PipeWireOutput::onStateChanged(void* data, pw_stream_state /*old*/, pw_stream_state state, const char* error) {
    auto* self = static_cast<PipeWireOutput*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
        self->fail(std::string("the sound stream failed: ") + (error ? error : "unknown error"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && self->streaming_ && !self->stopped_) {
        self->fail("the sound server dropped the stream");
    } else if (state == PW_STREAM_STATE_STREAMING || state == PW_STREAM_STATE_PAUSED) {
        if (self->rate_.load() != 0) self->streaming_ = true;
    }
}

void PipeWireOutput::onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWireOutput*>(data);
    // A cleared format (a null param) and a format with rate 0 are ignored.
    if (id != SPA_PARAM_Format || !param) return;
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) < 0 || info.rate == 0) return;
    self->rate_.store(info.rate);
    self->streaming_ = true;
    // Buffers large enough for the largest quantum the graph may choose.
    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    const auto stride = static_cast<int>(channelCount * sizeof(float));
    // This asks for 2 to 8 buffers (4 preferred), each holding one block of 1024 to 8192 frames.
    // At 8 bytes per frame, the preferred size is 65536 bytes.
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_CHOICE_RANGE_Int(stride * 8192, stride * 1024, stride * 8192), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(stride)))};
    pw_stream_update_params(self->stream_, params, 1);
    // The signal wakes open, whose loop now sees a nonzero rate.
    pw_thread_loop_signal(self->loop_, false);
}

void PipeWireOutput::onIoChanged(void* data, std::uint32_t id, void* area, std::uint32_t /*size*/) {
    auto* self = static_cast<PipeWireOutput*>(data);
    // The area may be null when the position is removed. onProcess checks for null before using
    // it.
    if (id == SPA_IO_Position) self->position_ = static_cast<spa_io_position*>(area);
}

void PipeWireOutput::onProcess(void* data) {
    // The data thread: no allocation, lock, system call or logging from here on.
    auto* self = static_cast<PipeWireOutput*>(data);
    const std::int64_t now = monotonicNs();
    // The first cycle records the data thread's id for stats to name and inspect.
    if (!self->haveThread_.load(std::memory_order_relaxed)) {
        self->thread_ = pthread_self();
        self->haveThread_.store(true, std::memory_order_release);
    }
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
    // If no buffer is free, the cycle is skipped and writes nothing.
    if (!buffer) return;
    spa_buffer* spa = buffer->buffer;
    auto* out = static_cast<float*>(spa->datas[0].data);
    if (!out) return;
    const std::uint32_t stride = channelCount * sizeof(float);
    std::uint64_t frames = spa->datas[0].maxsize / stride;
    // The frame count is capped by the buffer's capacity and by the graph's request. For example,
    // a 65536-byte buffer holds 8192 frames, and a request of 128 limits the cycle to 128.
    if (buffer->requested != 0) frames = std::min<std::uint64_t>(frames, buffer->requested);

    if (const spa_io_position* position = self->position_) {
        const spa_io_clock& clock = position->clock;
        // A cycle that does not start where the last one ended is one the graph lost.
        if (self->nextPosition_ != 0 && clock.position != self->nextPosition_) {
            self->xruns_.fetch_add(1, std::memory_order_relaxed);
        }
        self->nextPosition_ = clock.position + clock.duration;
        // periodNs is the cycle length in nanoseconds. With a clock rate of 1/48000, 128 frames
        // give about 2666667 ns, and a wake delay longer than that counts as late.
        const std::int64_t wake = now - static_cast<std::int64_t>(clock.nsec);
        const double periodNs =
            clock.rate.denom != 0 ? 1e9 * static_cast<double>(clock.duration) * clock.rate.num / clock.rate.denom : 0;
        if (periodNs > 0 && static_cast<double>(wake) > periodNs) self->late_.fetch_add(1, std::memory_order_relaxed);
        // The load and store are not one atomic step. This is tolerated because only this thread
        // writes the value.
        if (wake > self->worstWakeNs_.load(std::memory_order_relaxed)) {
            self->worstWakeNs_.store(wake, std::memory_order_relaxed);
        }
        self->delay_.store(clock.delay, std::memory_order_relaxed);
    }
    // Each chunk writes at out + done × 2 floats. 128 frames take a single call, and 10000 frames
    // would take 8192 and then 1808.
    for (std::uint64_t done = 0; done < frames;) {
        const auto chunk = std::min<std::uint64_t>(frames - done, self->maxFrames_);
        self->target_.renderAudio(out + done * channelCount, chunk);
        done += chunk;
    }
    spa->datas[0].chunk->offset = 0;
    spa->datas[0].chunk->stride = static_cast<std::int32_t>(stride);
    // The size tells the graph how many bytes were filled: 128 frames × 8 = 1024 bytes.
    spa->datas[0].chunk->size = static_cast<std::uint32_t>(frames * stride);
    self->period_.store(static_cast<std::uint32_t>(frames), std::memory_order_relaxed);
    self->cycles_.fetch_add(1, std::memory_order_relaxed);
    pw_stream_queue_buffer(self->stream_, buffer);
}

}  // namespace

std::variant<std::unique_ptr<SoundOutput>, std::string> openPipeWireOutput(RenderTarget& target, OutputLost lost,
                                                                           double waitSeconds) {
    auto output = std::make_unique<PipeWireOutput>(target, std::move(lost));
    // On failure, output is destroyed on return, and its destructor tears down whatever open had
    // made.
    if (auto error = output->open(waitSeconds)) return *error;
    return std::unique_ptr<SoundOutput>(std::move(output));
}

// This uses a separate main loop and context that never run. It connects and disconnects at once,
// and returns true only if the connect succeeded. errno is read straight after the failed connect.
std::variant<bool, std::string> probePipeWire() {
    initialise();
    pw_main_loop* loop = pw_main_loop_new(nullptr);
    if (!loop) return std::string("PipeWire could not start");
    pw_context* context = pw_context_new(pw_main_loop_get_loop(loop), nullptr, 0);
    std::variant<bool, std::string> result = true;
    if (!context) {
        result = std::string("PipeWire could not start");
    } else if (pw_core* core = pw_context_connect(context, nullptr, 0)) {
        pw_core_disconnect(core);
    } else {
        result = noServer(errno);
    }
    if (context) pw_context_destroy(context);
    pw_main_loop_destroy(loop);
    return result;
}

}  // namespace tonavirk::sound
