// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/poller.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tonavirk {

namespace {

// Seconds to nanoseconds without overflow; zero means "do not repeat".
std::chrono::nanoseconds toInterval(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return std::chrono::nanoseconds{0};
    constexpr double kLongest = 1e9;  // about 31 years: far beyond any reader's interval
    double ns = std::round(std::min(seconds, kLongest) * 1e9);
    return std::chrono::nanoseconds{std::max<long long>(1, static_cast<long long>(ns))};
}

// Runs one tick through the gate. A firing that finds another tick running is
// deferred, not run beside it: the running tick's thread takes it over when it
// ends, unless a stop or start has come in between. No lock is held while a
// handler runs, and no worker waits for another.
void tickThrough(const std::shared_ptr<Poller::Gate>& gate, std::uint64_t generation, Poller::Gate::Handler handler) {
    std::unique_lock lock(gate->mutex);
    if (gate->generation != generation) return;
    if (gate->busy) {
        // Merges with any firing already waiting, as a timer's own firings do.
        auto replaced = std::exchange(gate->pending, std::move(handler));
        lock.unlock();
        return;
    }
    gate->busy = true;
    while (handler) {
        lock.unlock();
        (*handler)();
        // Released outside the lock: its captures may reach back into the poller.
        handler = nullptr;
        lock.lock();
        handler = std::move(gate->pending);
        gate->pending = nullptr;
    }
    gate->busy = false;
}

}  // namespace

Poller::~Poller() {
    stop();
}

void Poller::start(double every, std::function<void()> handler) {
    stop();
    std::uint64_t generation;
    {
        std::lock_guard lock(gate->mutex);
        generation = gate->generation;
    }
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    auto source = std::make_unique<TimerSource>(UtilityQueue::shared());
    source->schedule(TimerSource::Clock::now(), toInterval(every));
    source->setEventHandler([gate = gate, generation, shared] { tickThrough(gate, generation, shared); });
    source->resume();
    timer = std::move(source);
}

void Poller::stop() {
    if (timer) timer->cancel();
    timer.reset();
    Gate::Handler dropped;
    std::lock_guard lock(gate->mutex);
    ++gate->generation;
    dropped = std::move(gate->pending);
    gate->pending = nullptr;
}

}  // namespace tonavirk
