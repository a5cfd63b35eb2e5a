// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/midi_clock.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

namespace tonavirk {

namespace {

constexpr std::int64_t kSecond = 1000000000;

timespec toTimespec(std::int64_t ns) {
    return timespec{static_cast<time_t>(ns / kSecond), static_cast<long>(ns % kSecond)};
}

std::int64_t monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * kSecond + now.tv_nsec;
}

}  // namespace

std::optional<std::string> tempoRefusal(double bpm) {
    if (std::isfinite(bpm) && bpm >= kMinTempo && bpm <= kMaxTempo) return std::nullopt;
    char shown[32];
    std::snprintf(shown, sizeof shown, "%g", bpm);
    return "tempo " + std::string(shown) + " BPM is not 20-300";
}

std::int64_t midiClockInterval(double bpm) {
    const double clamped = std::isfinite(bpm) ? std::clamp(bpm, kMinTempo, kMaxTempo) : 120.0;
    return std::llround(60.0 * kSecond / (clamped * 24));
}

MidiClock::MidiClock(Send send, double bpm)
    : send_(std::move(send)), interval_(midiClockInterval(bpm)), thread_([this] { run(); }) {}

MidiClock::~MidiClock() {
    stopping_.store(true, std::memory_order_release);
    thread_.join();
    send_(midiStop);
}

void MidiClock::setTempo(double bpm) {
    interval_.store(midiClockInterval(bpm), std::memory_order_relaxed);
}

void MidiClock::run() {
    // A real-time priority where the user may have one (rtkit, limits.conf): the clock's
    // wake-ups then do not wait behind the rest of the machine. Without it, as any thread.
    sched_param param{};
    param.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    send_(midiStart);
    // The first clock with the Start, then each on its instant: tick n at start + the sum of
    // the intervals so far, never "now + interval".
    std::int64_t next = monotonicNow();
    while (!stopping_.load(std::memory_order_acquire)) {
        send_(midiTimingClock);
        ticks_.fetch_add(1, std::memory_order_relaxed);
        next += interval_.load(std::memory_order_relaxed);
        const timespec at = toTimespec(next);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        // Woken far too late (the machine slept): start the grid again from now rather
        // than burst out the missed clocks.
        if (monotonicNow() - next > 4 * interval_.load(std::memory_order_relaxed)) next = monotonicNow();
    }
}

}  // namespace tonavirk
