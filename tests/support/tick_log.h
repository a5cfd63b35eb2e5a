// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tonavirk::testing {

// Records when ticks start and end, and lets a test wait for a number of them.
class TickLog {
public:
    using Clock = std::chrono::steady_clock;
    // Generous: CI machines under ThreadSanitizer are slow.
    static constexpr auto kPatience = std::chrono::seconds(20);

    void begin() {
        std::lock_guard lock(mutex_);
        ++active_;
        if (active_ > maxActive_) maxActive_ = active_;
        starts_.push_back(Clock::now());
        changed_.notify_all();
    }
    void end() {
        std::lock_guard lock(mutex_);
        --active_;
        ++ended_;
        changed_.notify_all();
    }

    // True once at least `n` ticks have started.
    bool waitForStarts(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return starts_.size() >= n; });
    }
    bool waitForEnds(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return ended_ >= n; });
    }

    std::size_t starts() const {
        std::lock_guard lock(mutex_);
        return starts_.size();
    }
    std::vector<Clock::time_point> startTimes() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    int maxActive() const {
        std::lock_guard lock(mutex_);
        return maxActive_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> starts_;
    std::size_t ended_ = 0;
    int active_ = 0;
    int maxActive_ = 0;
};

// Waits (boundedly) until the last strong reference elsewhere is gone.
template <class T>
bool waitForRelease(const std::weak_ptr<T>& token) {
    auto until = std::chrono::steady_clock::now() + TickLog::kPatience;
    while (!token.expired()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tonavirk::testing
