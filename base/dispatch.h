// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tonavirk {

// The shared utility queue: a small process-wide pool of background threads,
// started on first use and joined at process exit. Timer sources tick on it.
class UtilityQueue {
public:
    using Clock = std::chrono::steady_clock;

    static UtilityQueue& shared();

    UtilityQueue(const UtilityQueue&) = delete;
    UtilityQueue& operator=(const UtilityQueue&) = delete;

    struct Core;

private:
    friend class TimerSource;
    UtilityQueue() = default;
    Core& core();
};

// A repeating timer on the utility queue. Made suspended: schedule it, give it
// a handler, then resume it (these three on the owner's thread, before resume).
//
// - The first tick comes at the deadline, then one every interval, with no leeway.
// - Ticks of one source never overlap. Firings that fall due while a tick runs
//   merge into one tick right after it; missed intervals are skipped, not queued.
// - cancel() does not wait for or interrupt a running tick, but no tick starts
//   after it returns. The handler is released as soon as no tick is running.
// - Destroying the source cancels it.
class TimerSource {
public:
    using Clock = UtilityQueue::Clock;

    explicit TimerSource(UtilityQueue& queue);
    ~TimerSource();

    TimerSource(const TimerSource&) = delete;
    TimerSource& operator=(const TimerSource&) = delete;

    // `repeating` of zero or less fires once only.
    void schedule(Clock::time_point deadline, std::chrono::nanoseconds repeating);
    void setEventHandler(std::function<void()> handler);
    void resume();
    // Safe from any thread, any number of times, including from the handler.
    void cancel();

    struct State;

private:
    UtilityQueue::Core& core_;
    std::shared_ptr<State> state_;
};

}  // namespace tonavirk
