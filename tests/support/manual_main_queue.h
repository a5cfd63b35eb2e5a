// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/main_queue.h"

namespace tonavirk::testing {

// A main queue the test drives by hand: posted tasks wait until runPosted(),
// and fireTimers() stands for the next grid instant: the timers that were woken
// since the last one tick.
class ManualMainQueue final : public MainQueue {
public:
    struct Timer {
        double interval;
        std::function<void()> tick;
        std::shared_ptr<std::atomic<bool>> asked;  // woken since its last tick
    };

    void post(std::function<void()> task) override {
        std::lock_guard<std::mutex> guard(mutex_);
        posted_.push_back(std::move(task));
    }

    Wake startGridTimer(double intervalSeconds, std::function<void()> tick) override {
        auto asked = std::make_shared<std::atomic<bool>>(false);
        timers_.push_back({intervalSeconds, std::move(tick), asked});
        return [asked] { asked->store(true); };
    }

    // Runs every task posted so far (and those they post). Returns how many ran.
    int runPosted() {
        int count = 0;
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (posted_.empty()) return count;
                task = std::move(posted_.front());
                posted_.pop_front();
            }
            task();
            ++count;
        }
    }

    // Returns how many timers ticked.
    int fireTimers() {
        int ticked = 0;
        for (auto& t : timers_) {
            if (!t.asked->exchange(false)) continue;
            t.tick();
            ++ticked;
        }
        return ticked;
    }

    bool asked() const {
        for (const auto& t : timers_) {
            if (t.asked->load()) return true;
        }
        return false;
    }

    const std::vector<Timer>& timers() const { return timers_; }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    std::vector<Timer> timers_;
};

}  // namespace tonavirk::testing
