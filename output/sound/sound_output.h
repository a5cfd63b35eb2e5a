// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace tonavirk::sound {

// What the audio thread calls: fill `frames` interleaved stereo frames. No allocation,
// lock, system call or logging in it.
class RenderTarget {
public:
    virtual void renderAudio(float* out, std::size_t frames) = 0;

protected:
    ~RenderTarget() = default;
};

// How a stream has fared so far; read from any thread.
struct OutputStats {
    double sampleRate = 0;
    std::uint32_t period = 0;  // frames of the last cycle
    std::uint64_t cycles = 0;  // process() calls
    std::uint64_t xruns = 0;   // gaps in the graph's timeline (cycles the server lost)
    std::uint64_t late = 0;    // process() calls that began more than a period after their cycle
    double worstWakeMs = 0;    // the longest wait from a cycle's start to our process()
    int schedPolicy = -1;      // of the audio thread: SCHED_OTHER, SCHED_FIFO, SCHED_RR
    int schedPriority = 0;
    std::int64_t delayFrames = 0;  // from the stream to the device, at the graph's rate
};

// A playback stream on the desktop's sound server. Made open and playing; its render
// target is called on the server's data thread until stop() or destruction.
class SoundOutput {
public:
    virtual ~SoundOutput() = default;
    virtual double sampleRate() const = 0;
    // The most frames one render call asks for.
    virtual std::size_t maxFrames() const = 0;
    virtual OutputStats stats() const = 0;
    // Stops calling the render target; waits for a call under way. Idempotent.
    virtual void stop() = 0;
};

// Called on a thread of the output's own (never the audio thread) when the server goes
// away or the stream fails: `why` says so in words a user reads.
using OutputLost = std::function<void(const std::string& why)>;

using OpenOutput =
    std::function<std::variant<std::unique_ptr<SoundOutput>, std::string>(RenderTarget& target, OutputLost lost)>;

}  // namespace tonavirk::sound
