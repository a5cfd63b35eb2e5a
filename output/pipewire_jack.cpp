// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/pipewire_jack.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

namespace tonavirk {

// The functions of PipeWire's libjack the port uses, looked up in that library alone.
struct PipewireJackPort::Library {
    // Each pointer has the exact type of the jack.h function it mirrors, so calls through it are
    // type-checked while still reaching PipeWire's copy rather than the linked libjack.
    decltype(&::jack_client_open) clientOpen = nullptr;
    decltype(&::jack_client_close) clientClose = nullptr;
    decltype(&::jack_port_register) portRegister = nullptr;
    decltype(&::jack_set_process_callback) setProcessCallback = nullptr;
    decltype(&::jack_activate) activate = nullptr;
    decltype(&::jack_port_get_buffer) portGetBuffer = nullptr;
    decltype(&::jack_midi_clear_buffer) midiClearBuffer = nullptr;
    decltype(&::jack_midi_event_write) midiEventWrite = nullptr;
    decltype(&::jack_get_buffer_size) getBufferSize = nullptr;
    decltype(&::jack_get_sample_rate) getSampleRate = nullptr;
    decltype(&::jack_ringbuffer_create) ringCreate = nullptr;
    decltype(&::jack_ringbuffer_free) ringFree = nullptr;
    decltype(&::jack_ringbuffer_read) ringRead = nullptr;
    decltype(&::jack_ringbuffer_write) ringWrite = nullptr;
    decltype(&::jack_ringbuffer_read_space) ringReadSpace = nullptr;
    decltype(&::jack_ringbuffer_write_space) ringWriteSpace = nullptr;
};

namespace {

// Where pw-jack points the loader: $LIB is the loader's own library folder
// (lib/x86_64-linux-gnu on Debian).
constexpr const char* kLibrary = "/usr/${LIB}/pipewire-0.3/jack/libjack.so.0";

// This looks up `name` in `handle` alone and stores the result in `function`. It returns false,
// leaving the pointer null, when the symbol is absent.
template <typename F>
bool find(void* handle, const char* name, F& function) {
    function = reinterpret_cast<F>(::dlsym(handle, name));
    return function != nullptr;
}

// Loaded once and kept for the life of the process; nothing when it cannot be.
const PipewireJackPort::Library* library(std::string& why) {
    // These statics last for the whole process and the handle is never closed, so the pointers
    // stay valid for every port opened later. call_once makes concurrent first opens load the
    // library exactly once.
    static std::once_flag once;
    static PipewireJackPort::Library found;
    static const PipewireJackPort::Library* loaded = nullptr;
    static std::string reason;
    std::call_once(once, [] {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // The sanitizers' runtimes refuse a library bound to its own symbols.
        reason = "PipeWire's JACK library is not loaded in a sanitizer build";
        // Returning here leaves `loaded` null with the reason set, so every open reports it.
        return;
#else
        // Bound to its own symbols first: jackd2's libjack, already loaded, has the same names.
        void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        // Any dlopen failure, whether the file is absent or a dependency is unresolved, is
        // reported as the library not being installed.
        if (!handle) {
            reason = "PipeWire's JACK library is not installed (Debian's pipewire-jack)";
            return;
        }
        auto& f = found;
        // The && chain stops at the first missing symbol, so `all` is false if any one of the
        // sixteen is absent. Pointers found before that stay in `found`, but `loaded` is never
        // set, so they go unused.
        const bool all = find(handle, "jack_client_open", f.clientOpen) &&
                         find(handle, "jack_client_close", f.clientClose) &&
                         find(handle, "jack_port_register", f.portRegister) &&
                         find(handle, "jack_set_process_callback", f.setProcessCallback) &&
                         find(handle, "jack_activate", f.activate) &&
                         find(handle, "jack_port_get_buffer", f.portGetBuffer) &&
                         find(handle, "jack_midi_clear_buffer", f.midiClearBuffer) &&
                         find(handle, "jack_midi_event_write", f.midiEventWrite) &&
                         find(handle, "jack_get_buffer_size", f.getBufferSize) &&
                         find(handle, "jack_get_sample_rate", f.getSampleRate) &&
                         find(handle, "jack_ringbuffer_create", f.ringCreate) &&
                         find(handle, "jack_ringbuffer_free", f.ringFree) &&
                         find(handle, "jack_ringbuffer_read", f.ringRead) &&
                         find(handle, "jack_ringbuffer_write", f.ringWrite) &&
                         find(handle, "jack_ringbuffer_read_space", f.ringReadSpace) &&
                         find(handle, "jack_ringbuffer_write_space", f.ringWriteSpace);
        if (!all) {
            reason = "PipeWire's JACK library lacks a function it should have";
            return;
        }
        loaded = &found;
#endif
    });
    // Every call copies the one stored reason, so a failed load is reported the same way on each
    // later open without being retried.
    why = reason;
    return loaded;
}

// A ring of 4096 bytes has room for 1365 three-byte messages waiting between two cycles.
constexpr std::size_t kRingBytes = 4096;

}  // namespace

// On every early return the partly built `port` is destroyed, and its destructor closes the client
// and frees the ring if they were set. That is why client_ and ring_ are stored before any later
// step can fail.
std::variant<std::unique_ptr<PipewireJackPort>, std::string> PipewireJackPort::open(const std::string& portName) {
    std::string why;
    const Library* lib = library(why);
    if (!lib) return why;
    std::unique_ptr<PipewireJackPort> port(new PipewireJackPort());
    port->library_ = lib;
    jack_status_t status{};
    // JackNoStartServer only joins a running server and never starts one.
    auto* client = lib->clientOpen("Tonavirk", JackNoStartServer, &status);
    // status is a set of jack_status_t flag bits, shown here as a number.
    if (!client) return std::string("PipeWire's JACK did not take a client (status ") + std::to_string(status) + ")";
    port->client_ = client;
    port->ring_ = lib->ringCreate(kRingBytes);
    port->port_ = lib->portRegister(client, portName.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!port->ring_ || !port->port_) return std::string("PipeWire's JACK did not make the port");
    const auto frames = lib->getBufferSize(client);
    const auto rate = lib->getSampleRate(client);
    // The 64-bit product keeps frames × 1000000 from overflowing 32 bits. For example, 1024 frames
    // at 48000 Hz give 1024000000 / 48000 = 21333 µs. If either query returns 0, the 50000 µs
    // default stays.
    if (frames > 0 && rate > 0)
        port->periodMicroseconds_ = static_cast<std::uint32_t>(std::uint64_t{frames} * 1000000 / rate);
    // The callback receives the raw object pointer. The destructor closes the client before the
    // object goes, so callbacks stop first. JACK takes callbacks only before activation, hence the
    // order of these two calls.
    lib->setProcessCallback(client, &PipewireJackPort::process, port.get());
    if (lib->activate(client) != 0) return std::string("PipeWire's JACK did not start the client");
    return port;
}

PipewireJackPort::~PipewireJackPort() {
    if (client_) {
        // The last messages (a stop's note offs) go at the next cycles: wait for them.
        std::this_thread::sleep_for(std::min(std::chrono::microseconds(3 * std::uint64_t{periodMicroseconds_}),
                                             std::chrono::microseconds(1000000)));
        // Closing the client ends its process callbacks, and only after that is the ring freed on
        // the next line.
        library_->clientClose(static_cast<jack_client_t*>(client_));
    }
    if (ring_) library_->ringFree(static_cast<jack_ringbuffer_t*>(ring_));
}

void PipewireJackPort::send(const MidiMessage& message) {
    auto* ring = static_cast<jack_ringbuffer_t*>(ring_);
    // A message is written whole or not at all, so the reader, which always takes exactly three
    // bytes, never sees a partial one. This single writer and the process thread as single reader
    // share the ring without a lock.
    if (library_->ringWriteSpace(ring) < message.size()) return;
    library_->ringWrite(ring, reinterpret_cast<const char*>(message.data()), message.size());
}

// PipeWire's real-time thread: no allocation, lock or system call.
int PipewireJackPort::process(std::uint32_t frames, void* data) {
    auto* self = static_cast<PipewireJackPort*>(data);
    const Library& lib = *self->library_;
    auto* ring = static_cast<jack_ringbuffer_t*>(self->ring_);
    void* buffer = lib.portGetBuffer(static_cast<jack_port_t*>(self->port_), frames);
    if (!buffer) return 0;
    // The port buffer is cleared at the start of each cycle before new events are written.
    lib.midiClearBuffer(buffer);
    MidiMessage message{};
    // Everything waiting is drained each cycle. Every event is stamped at frame 0, the start of
    // the cycle, because the arrival time within the cycle is not kept.
    while (lib.ringReadSpace(ring) >= message.size()) {
        lib.ringRead(ring, reinterpret_cast<char*>(message.data()), message.size());
        // A full buffer drops the rest of this cycle's messages, as a full queue would.
        lib.midiEventWrite(buffer, 0, message.data(), message.size());
    }
    return 0;
}

}  // namespace tonavirk
