// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/midi_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <RtMidi.h>
#include <jack/jack.h>

#include "output/midi_servers.h"
#include "output/pipewire_jack.h"

namespace tonavirk {

namespace {

std::uint8_t status(std::uint8_t kind, int channel) {
    return static_cast<std::uint8_t>(kind | ((std::clamp(channel, 1, 16) - 1) & 0x0F));
}

std::uint8_t dataByte(int value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 127));
}

double unit(double value) {
    return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0;
}

bool sequencerOpens() {
    const int fd = ::open("/dev/snd/seq", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void quiet(const char* /*unused*/) {}

struct JackClientCloser {
    void operator()(jack_client_t* client) const { jack_client_close(client); }
};
using JackProbe = std::unique_ptr<jack_client_t, JackClientCloser>;

// A short-lived client of the running JACK server, or null when there is none.
JackProbe openJackProbe() {
    // Without a server libjack prints its failed connects: the answer is enough.
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    // A server busy with other clients may fail a handshake: it is there, ask again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        jack_status_t why{};
        if (jack_client_t* client = jack_client_open("Tonavirk probe", JackNoStartServer, &why))
            return JackProbe(client);
        if (!(why & JackServerError) || (why & JackServerFailed)) return nullptr;
    }
    return nullptr;
}

// Why the JACK server may not be reached, or nothing when its socket is the user's own.
// Checked before libjack connects: a socket planted by another user would otherwise be
// connected to and read from.
std::optional<std::string> jackSocketRefusal() {
    const auto server = jackServerName(std::getenv("JACK_DEFAULT_SERVER"));
    const auto socket = checkServerSocket(jackSocketPath(server, ::getuid()), ::getuid());
    switch (socket.state) {
        case ServerSocket::State::ours:
            return std::nullopt;
        case ServerSocket::State::absent:
            return std::string("no JACK server running");
        case ServerSocket::State::foreign:
            break;
    }
    return "the JACK server's socket " + socket.path + " is not this user's (" + socket.why + "): not connected to it";
}

std::string lateAnswer() {
    return "the JACK server \"" + jackServerName(std::getenv("JACK_DEFAULT_SERVER")) + "\" did not answer within " +
           std::to_string(MidiOut::jackDeadline.count() / 1000) + " s";
}

// Clients of a server that has not answered yet, still waiting on their threads: while one
// is, no other is started, so a hung server costs one thread and the window one wait.
std::atomic<int> waitingClients{0};

// Counted from before its thread starts until the thread is done with the server.
struct WaitingClient {
    WaitingClient() = default;
    ~WaitingClient() { waitingClients.fetch_sub(1); }
    WaitingClient(const WaitingClient&) = delete;
    WaitingClient& operator=(const WaitingClient&) = delete;
};

// One cycle of the server `probe` reached, or nothing when it gives none.
std::optional<std::chrono::microseconds> jackPeriod(jack_client_t* probe) {
    const auto frames = jack_get_buffer_size(probe);
    const auto rate = jack_get_sample_rate(probe);
    if (frames == 0 || rate == 0) return std::nullopt;
    return std::chrono::microseconds(std::uint64_t{frames} * 1000000 / rate);
}

// RtMidi's JACK port hands each message to the server's next cycle through a ring buffer,
// and closing the port can race a cycle that has already read it: the messages sent
// just before (a stop's note offs) would be lost. The port is kept a few cycles past
// the last of them instead.
struct HeldJackPort {
    std::shared_ptr<RtMidiOut> port;
    std::chrono::microseconds settle;
    HeldJackPort(std::shared_ptr<RtMidiOut> p, std::chrono::microseconds s) : port(std::move(p)), settle(s) {}
    ~HeldJackPort() { std::this_thread::sleep_for(settle); }
    HeldJackPort(const HeldJackPort&) = delete;
    HeldJackPort& operator=(const HeldJackPort&) = delete;
};

}  // namespace

MidiMessage midiControlChange(int channel, int cc, double value) {
    return {status(0xB0, channel), static_cast<std::uint8_t>(std::clamp(cc, 0, 119)),
            static_cast<std::uint8_t>(std::lround(unit(value) * 127))};
}

std::array<MidiMessage, 2> midiControlChange14(int channel, int cc, double value) {
    const int coarse = std::clamp(cc, 0, 31);
    const auto both = static_cast<int>(std::lround(unit(value) * 16383));
    return {MidiMessage{status(0xB0, channel), static_cast<std::uint8_t>(coarse), dataByte(both >> 7)},
            MidiMessage{status(0xB0, channel), static_cast<std::uint8_t>(coarse + 32), dataByte(both & 0x7F)}};
}

MidiMessage midiNoteOn(int channel, int note, int velocity) {
    return {status(0x90, channel), dataByte(note), static_cast<std::uint8_t>(std::clamp(velocity, 1, 127))};
}

MidiMessage midiNoteOff(int channel, int note) {
    return {status(0x80, channel), dataByte(note), 0};
}

MidiMessage midiAllNotesOff(int channel) {
    return {status(0xB0, channel), 123, 0};
}

bool isSilencing(const MidiMessage& message) {
    const auto kind = message[0] & 0xF0;
    return kind == 0x80 || (kind == 0x90 && message[2] == 0) || (kind == 0xB0 && message[1] >= 120);
}

MidiApi chooseMidiApi(bool sequencer, const std::function<bool()>& jackRuns) {
    if (sequencer) return MidiApi::alsa;
    if (jackRuns()) return MidiApi::jack;
    return MidiApi::none;
}

MidiApi MidiOut::availableApi() {
    return chooseMidiApi(sequencerOpens(), [] {
        if (jackSocketRefusal()) return false;
        if (waitingClients.load() > 0) return false;
        waitingClients.fetch_add(1);
        return withDeadline<bool>(
                   [] {
                       const WaitingClient waiting;
                       return openJackProbe() != nullptr;
                   },
                   jackDeadline)
            .value_or(false);
    });
}

namespace {

using Opened = std::variant<std::shared_ptr<MidiOut>, std::string>;

// `settle`: how long a JACK port is kept past its last message.
Opened openPort(RtMidi::Api api, const std::string& portName, std::optional<std::chrono::microseconds> settle) {
    std::shared_ptr<RtMidiOut> port;
    for (int attempt = 0;; ++attempt) {
        try {
            port = std::make_shared<RtMidiOut>(api, "Tonavirk");
            port->openVirtualPort(portName);
            break;
        } catch (const RtMidiError& error) {
            // The same busy JACK server as in openJackProbe.
            if (api == RtMidi::LINUX_ALSA || attempt == 2) return "MIDI out is not available: " + error.getMessage();
        }
    }
    auto held = settle ? std::make_shared<HeldJackPort>(port, *settle) : nullptr;
    return std::make_shared<MidiOut>([port, held](const MidiMessage& message) {
        try {
            port->sendMessage(message.data(), message.size());
        } catch (const RtMidiError&) {
            // A message the sequencer did not take is lost, like a dropped datagram.
        }
    });
}

// The JACK port, on a thread that may wait on the server: the probe, its period, the port.
Opened openJackPort(const std::string& portName) {
    std::chrono::microseconds period = std::chrono::milliseconds(50);
    {
        const auto probe = openJackProbe();
        // RtMidi's JACK client without a server registers its port on nothing.
        if (!probe) return std::string("MIDI out is not available: no JACK server running");
        period = jackPeriod(probe.get()).value_or(period);
    }
    return openPort(RtMidi::UNIX_JACK, portName,
                    std::min<std::chrono::microseconds>(3 * period, std::chrono::seconds(1)));
}

// The port on PipeWire's JACK, on a thread that may wait on PipeWire.
Opened openPipewirePort(const std::string& portName) {
    auto opened = PipewireJackPort::open(portName);
    if (auto* error = std::get_if<std::string>(&opened)) return *error;
    std::shared_ptr<PipewireJackPort> port = std::get<std::unique_ptr<PipewireJackPort>>(std::move(opened));
    return std::make_shared<MidiOut>([port](const MidiMessage& message) { port->send(message); });
}

Opened openChosen(const std::string& portName, std::optional<MidiApi> chosen) {
    constexpr auto jackDeadline = MidiOut::jackDeadline;
    // RtMidi's own search takes the first API with ports, and ALSA without a sequencer
    // device or JACK without a server fail loudly on stderr: choose first. JACK is asked
    // only when no sequencer serves.
    const auto api = chosen ? *chosen : (sequencerOpens() ? MidiApi::alsa : MidiApi::jack);
    if (api == MidiApi::none) {
        return std::string("MIDI out is not available: no ALSA sequencer (/dev/snd/seq) and no JACK server running");
    }
    if (api == MidiApi::alsa) return openPort(RtMidi::LINUX_ALSA, portName, std::nullopt);
    const std::string lead =
        chosen ? "MIDI out is not available: " : "MIDI out is not available: no ALSA sequencer (/dev/snd/seq) and ";
    if (auto refusal = jackSocketRefusal()) {
        // No jackd of the user's: PipeWire's JACK, when PipeWire runs for the user.
        const auto pipewire = pipewireSocketPath(std::getenv("PIPEWIRE_REMOTE"), std::getenv("PIPEWIRE_RUNTIME_DIR"),
                                                 std::getenv("XDG_RUNTIME_DIR"));
        if (!pipewire || checkServerSocket(*pipewire, ::getuid()).state != ServerSocket::State::ours)
            return lead + *refusal;
        if (waitingClients.load() > 0) return lead + "an earlier request to JACK has not been answered yet";
        waitingClients.fetch_add(1);
        auto opened = withDeadline<Opened>(
            [portName] {
                const WaitingClient waiting;
                return openPipewirePort(portName);
            },
            jackDeadline);
        if (!opened)
            return lead + "PipeWire's JACK did not answer within " + std::to_string(jackDeadline.count() / 1000) + " s";
        if (auto* error = std::get_if<std::string>(&*opened))
            return lead + (refusal->starts_with("no JACK") ? "no jackd running, and " : *refusal + ", and ") + *error;
        return std::move(*opened);
    }
    // libjack waits on the server: never on the caller's thread (the app's main one), and
    // a server that does not answer in time counts as absent.
    if (waitingClients.load() > 0) return lead + "an earlier request to JACK has not been answered yet";
    waitingClients.fetch_add(1);
    auto opened = withDeadline<Opened>(
        [portName] {
            const WaitingClient waiting;
            return openJackPort(portName);
        },
        jackDeadline);
    if (!opened) return lead + lateAnswer();
    if (auto* error = std::get_if<std::string>(&*opened);
        error && !chosen && error->ends_with("no JACK server running"))
        return lead + "no JACK server running";
    return std::move(*opened);
}

}  // namespace

Result<std::shared_ptr<MidiOut>> MidiOut::openVirtualPort(const std::string& portName, std::optional<MidiApi> chosen) {
    auto opened = openChosen(portName, chosen);
    if (auto* error = std::get_if<std::string>(&opened)) return fail(std::move(*error));
    return std::get<std::shared_ptr<MidiOut>>(std::move(opened));
}

MidiOut::MidiOut(Sink sink) : sink_(std::move(sink)), sender_([this] { run(); }) {}

MidiOut::~MidiOut() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    ready_.notify_one();
    sender_.join();
}

void MidiOut::send(const MidiMessage& message) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (queue_.size() >= queueLimit) {
            // A lost control change or note on is a glitch; a lost note off is a stuck note.
            const auto victim =
                std::find_if(queue_.begin(), queue_.end(), [](const auto& m) { return !isSilencing(m); });
            if (victim != queue_.end()) {
                queue_.erase(victim);
                dropped_.fetch_add(1, std::memory_order_relaxed);
            } else if (!isSilencing(message)) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                return;
            } else if (queue_.size() >= silencingLimit) {
                queue_.pop_front();
                dropped_.fetch_add(1, std::memory_order_relaxed);
            }
        }
        queue_.push_back(message);
    }
    ready_.notify_one();
}

void MidiOut::run() {
    std::vector<MidiMessage> batch;
    for (;;) {
        bool last = false;
        {
            std::unique_lock<std::mutex> guard(lock_);
            ready_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            last = stopping_;
            batch.assign(queue_.begin(), queue_.end());
            queue_.clear();
        }
        // The sink runs unlocked: a slow one never holds up a reader. What was queued
        // before the stop still goes: it may be the note offs of the last sounds.
        for (const auto& message : batch) sink_(message);
        if (last) return;
    }
}

}  // namespace tonavirk
