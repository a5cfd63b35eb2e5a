// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/dispatch.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tonavirk {

namespace {
constexpr int kWorkers = 4;
using Key = std::pair<UtilityQueue::Clock::time_point, std::uint64_t>;
}  // namespace

struct TimerSource::State {
    std::function<void()> handler;
    Clock::time_point next{};
    std::chrono::nanoseconds interval{0};
    bool scheduled = false;
    bool resumed = false;
    bool running = false;
    bool cancelled = false;
    std::optional<Key> armedAt;
};

struct UtilityQueue::Core {
    using State = TimerSource::State;

    std::mutex mutex;
    // One worker at a time sleeps until the first deadline (`timerWake`); the
    // others sleep without one (`idleWake`) until that worker leaves to run a
    // tick. Timed waits on every worker would wake them all at each deadline.
    std::condition_variable timerWake;
    std::condition_variable idleWake;
    bool timedWaiter = false;
    std::map<Key, std::shared_ptr<State>> armed;  // by deadline, then by arming order
    std::uint64_t sequence = 0;
    bool shuttingDown = false;
    std::vector<std::thread> workers;

    // Joins the workers when static objects are destroyed at exit. The core
    // itself is never freed, so sources that outlive the workers stay harmless.
    struct Joiner {
        Core* core;
        ~Joiner() {
            std::vector<std::thread> threads;
            {
                std::lock_guard lock(core->mutex);
                core->shuttingDown = true;
                threads.swap(core->workers);
            }
            core->timerWake.notify_all();
            core->idleWake.notify_all();
            for (auto& t : threads) {
                // exit() called from a tick runs this on a worker: it cannot join itself.
                if (t.get_id() == std::this_thread::get_id()) {
                    t.detach();
                } else {
                    t.join();
                }
            }
        }
    };

    void startWorkersLocked() {
        if (!workers.empty() || shuttingDown) return;
        static Joiner joiner{this};
        for (int i = 0; i < kWorkers; ++i) workers.emplace_back([this] { run(); });
    }

    // `fromWorker`: a worker re-arms after a tick and waits for the deadline itself
    // unless another worker already does.
    void armLocked(const std::shared_ptr<State>& state, bool fromWorker = false) {
        Key key{state->next, sequence++};
        state->armedAt = key;
        auto it = armed.emplace(key, state).first;
        if (it != armed.begin()) return;
        // A new first deadline: the timed waiter sleeps too long, or there is none yet.
        if (timedWaiter) {
            timerWake.notify_one();
        } else if (!fromWorker) {
            idleWake.notify_one();
        }
    }

    void disarmLocked(State& state) {
        if (state.armedAt) {
            armed.erase(*state.armedAt);
            state.armedAt.reset();
        }
    }

    // Moves the next deadline past `now`: missed firings are dropped, not queued.
    static void skipPast(State& state, Clock::time_point now) {
        if (state.interval.count() <= 0 || state.next > now) return;
        auto missed = (now - state.next) / state.interval;
        state.next += state.interval * (missed + 1);
    }

    void run() {
        pthread_setname_np(pthread_self(), "tonavirk.util");
        std::unique_lock lock(mutex);
        while (!shuttingDown) {
            if (armed.empty() || timedWaiter) {
                idleWake.wait(lock);
                continue;
            }
            auto first = armed.begin();
            // A copy: cancel() may erase the entry while this thread waits.
            const Clock::time_point due = first->first.first;
            if (due > Clock::now()) {
                timedWaiter = true;
                timerWake.wait_until(lock, due);
                timedWaiter = false;
                continue;
            }
            auto state = std::move(first->second);
            armed.erase(first);
            state->armedAt.reset();
            // Another worker takes over the next deadline while this one ticks.
            if (!armed.empty()) idleWake.notify_one();
            runTicks(lock, state);
        }
    }

    void runTicks(std::unique_lock<std::mutex>& lock, const std::shared_ptr<State>& state) {
        state->running = true;
        skipPast(*state, Clock::now());
        for (;;) {
            // While running is set nobody else touches the handler.
            lock.unlock();
            state->handler();
            lock.lock();
            if (state->cancelled || shuttingDown || state->interval.count() <= 0) break;
            if (state->next > Clock::now()) break;
            // One or more firings fell due during the tick: they make one more tick, now.
            skipPast(*state, Clock::now());
        }
        state->running = false;
        if (state->cancelled) {
            // Released outside the lock: its captures may reach back into a source.
            auto released = std::move(state->handler);
            state->handler = nullptr;
            lock.unlock();
            released = nullptr;
            lock.lock();
        } else if (state->interval.count() > 0 && !shuttingDown) {
            armLocked(state, true);
        }
    }
};

UtilityQueue& UtilityQueue::shared() {
    static UtilityQueue* queue = new UtilityQueue;
    return *queue;
}

UtilityQueue::Core& UtilityQueue::core() {
    static Core* core = new Core;
    return *core;
}

TimerSource::TimerSource(UtilityQueue& queue) : core_(queue.core()), state_(std::make_shared<State>()) {}

TimerSource::~TimerSource() {
    cancel();
}

void TimerSource::schedule(Clock::time_point deadline, std::chrono::nanoseconds repeating) {
    std::lock_guard lock(core_.mutex);
    if (state_->resumed) return;
    state_->next = deadline;
    state_->interval = repeating;
    state_->scheduled = true;
}

void TimerSource::setEventHandler(std::function<void()> handler) {
    std::function<void()> old;
    {
        std::lock_guard lock(core_.mutex);
        if (state_->resumed) return;
        old = std::exchange(state_->handler, std::move(handler));
    }
}

void TimerSource::resume() {
    std::lock_guard lock(core_.mutex);
    if (state_->resumed || state_->cancelled) return;
    state_->resumed = true;
    if (!state_->scheduled || !state_->handler) return;
    core_.startWorkersLocked();
    core_.armLocked(state_);
}

void TimerSource::cancel() {
    std::function<void()> released;
    {
        std::lock_guard lock(core_.mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        core_.disarmLocked(*state_);
        // A running tick keeps its handler; the worker releases it when the tick ends.
        if (!state_->running) released = std::move(state_->handler);
        if (!state_->running) state_->handler = nullptr;
    }
}

}  // namespace tonavirk
