// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "output/sound/patch.h"

namespace tonavirk::sound {

struct VoiceReport {
    float frequency;
    float level;
};  // what the page's readouts show

class Synth {
public:
    // Allocates everything it will ever need here (maxFrames per render call).
    Synth(Patch patch, double sampleRate, std::size_t maxFrames);
    // As above, with the seed of the noise and of the scattered hits (tests compare runs).
    Synth(Patch patch, double sampleRate, std::size_t maxFrames, std::uint64_t seed);
    ~Synth();
    Synth(const Synth&) = delete;
    Synth& operator=(const Synth&) = delete;

    // Any thread, lock-free, never blocks: a reading of input slot `slot` (index in
    // patch.channels), at time t seconds on CLOCK_MONOTONIC. False when full (dropped, counted);
    // false too, uncounted, for a slot the patch lacks or a value or time that is not finite.
    bool push(std::size_t slot, double value, double t);
    // Audio thread only: no allocation, lock, syscall or logging. Writes `frames` stereo frames
    // (interleaved L R) into out, including the master gain and the limiter (as the page:
    // voices -> master gain -> compressor threshold -10 dB ratio 12).
    void render(float* out, std::size_t frames);
    // Audio thread, in place of `previous` (which it leaves alone): takes over its sound as the
    // page's updatePreset keeps its voices for an edited preset of as many voices. Oscillators,
    // glides, filters, hits, noise, the limiter and the master gain go on as they were; each
    // parameter then glides to its new value: fixed ones in 0.05 s, mapped ones to the latest
    // reading of their channel in `previous` (the fallback for "change" sources or without one)
    // with their smoothing. Allocates nothing. False, changing nothing, when the voice counts
    // differ or either has rendered nothing yet / this one already has.
    bool continueFrom(const Synth& previous);
    // Any thread: master volume 0..1 and mute, glided like the page (tau 0.03 s).
    void setVolume(float volume);
    void setMuted(bool muted);
    // Any thread: fade everything to silence (tau 0.05 s like Voice.release) and stay silent.
    void release();
    // Audio thread or any: true once released and below -90 dBFS.
    bool silent() const;
    // Any thread, lock-free snapshot (relaxed atomics) for the page's readouts.
    std::size_t voiceCount() const;
    VoiceReport report(std::size_t voice) const;
    double paramValue(std::size_t voice, int param) const;  // as audio.js paramValue
    std::uint64_t dropped() const;                          // pushes refused because the queue was full

    // Any thread: the hits a pulse voice has struck so far.
    std::uint64_t hits(std::size_t voice) const;
    // How far the output lags what the voices play: the limiter's look-ahead (6 ms), as in WebKit.
    std::size_t latencyFrames() const;
    // Seconds of sound rendered so far: the clock hits and glides run on.
    double renderedSeconds() const;
    const Patch& patch() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tonavirk::sound
