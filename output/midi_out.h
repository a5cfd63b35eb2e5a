// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/result.h"

namespace tonavirk {

using MidiMessage = std::array<std::uint8_t, 3>;

// A control change on `channel` (1-16) for controller `cc` (0-119), `value` 0..1 scaled
// to 0-127 (values outside are clamped).
MidiMessage midiControlChange(int channel, int cc, double value);

// A 14-bit control change: the coarse half on `cc` (0-31), the fine half on cc + 32.
std::array<MidiMessage, 2> midiControlChange14(int channel, int cc, double value);

// Note on with `velocity` 1-127, note off, and All Notes Off (controller 123).
MidiMessage midiNoteOn(int channel, int note, int velocity);
MidiMessage midiNoteOff(int channel, int note);
MidiMessage midiAllNotesOff(int channel);

// A note off or a channel mode message (All Notes Off among them): what ends a sound.
bool isSilencing(const MidiMessage& message);

// Which MIDI system a port opens on: the ALSA sequencer when its device opens, else JACK
// when a server runs (asked only then), else none (and why).
enum class MidiApi { alsa, jack, none };
MidiApi chooseMidiApi(bool sequencerOpens, const std::function<bool()>& jackRuns);

// MIDI out through one sender thread: readers hand messages to a small queue and never
// wait; when it is full the oldest message that ends no sound goes and is counted, so a
// note off is never lost to a flood. What is queued is sent before the destructor returns.
class MidiOut {
public:
    using Sink = std::function<void(const MidiMessage&)>;
    static constexpr std::size_t queueLimit = 256;
    // Note offs and channel mode messages may hold the queue past queueLimit up to here.
    static constexpr std::size_t silencingLimit = 4 * queueLimit;

    // How long the JACK server has to answer a client; later counts as no server.
    static constexpr std::chrono::milliseconds jackDeadline{3000};

    // What chooseMidiApi picks on this computer now: whether /dev/snd/seq opens, else
    // whether a JACK server (JACK_DEFAULT_SERVER, else the default one) whose socket is the
    // user's own answers within jackDeadline.
    static MidiApi availableApi();

    // A virtual port named `portName` of a client "Tonavirk" (RtMidi) on `chosen`, by default
    // the sequencer when it opens, else JACK: jackd, else PipeWire's JACK (PipewireJackPort);
    // or why there is none. libjack is called on a thread of its own, waited for at most
    // jackDeadline, and only once the server's socket is found to be a socket owned by the user.
    static Result<std::shared_ptr<MidiOut>> openVirtualPort(const std::string& portName,
                                                            std::optional<MidiApi> chosen = {});

    // Messages go to `sink`, on the sender thread.
    explicit MidiOut(Sink sink);
    ~MidiOut();

    MidiOut(const MidiOut&) = delete;
    MidiOut& operator=(const MidiOut&) = delete;

    // Any thread, never blocks on the sink.
    void send(const MidiMessage& message);

    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    void run();

    Sink sink_;
    std::mutex lock_;  // guards queue_ and stopping_
    std::condition_variable ready_;
    std::deque<MidiMessage> queue_;
    bool stopping_ = false;
    std::atomic<std::uint64_t> dropped_{0};
    std::thread sender_;
};

}  // namespace tonavirk
