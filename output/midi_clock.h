// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "output/midi_out.h"

namespace tonavirk {

inline constexpr double kMinTempo = 20;
inline constexpr double kMaxTempo = 300;

// Why `bpm` is no tempo the clock plays (20-300 BPM), or nothing.
std::optional<std::string> tempoRefusal(double bpm);

// The time between two Timing Clocks at `bpm`: 24 to the quarter note, in nanoseconds.
std::int64_t midiClockInterval(double bpm);

// MIDI clock out, so that a DAW follows: Start, then a Timing Clock every 1/24 of a beat
// from a thread of its own that sleeps to absolute instants of the monotonic clock (a late
// wake-up shortens the next wait, nothing drifts), and Stop when it goes.
class MidiClock {
public:
    using Send = std::function<void(const MidiMessage&)>;

    // `bpm` within 20-300 (tempoRefusal).
    MidiClock(Send send, double bpm);
    // Stop goes out after the last clock.
    ~MidiClock();

    MidiClock(const MidiClock&) = delete;
    MidiClock& operator=(const MidiClock&) = delete;

    // From the next tick on. Any thread.
    void setTempo(double bpm);

    std::uint64_t ticks() const { return ticks_.load(std::memory_order_relaxed); }

private:
    void run();

    const Send send_;
    std::atomic<std::int64_t> interval_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> ticks_{0};
    std::thread thread_;
};

}  // namespace tonavirk
