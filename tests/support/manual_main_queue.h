#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/main_queue.h"

namespace tonavirk::testing {

// A main queue the test drives by hand: posted tasks wait until runPosted(),
// timers tick only when fireTimers() is called.
class ManualMainQueue final : public MainQueue {
public:
    struct Timer {
        double interval;
        std::function<void()> tick;
    };

    void post(std::function<void()> task) override {
        std::lock_guard<std::mutex> guard(mutex_);
        posted_.push_back(std::move(task));
    }

    void startRepeating(double intervalSeconds, std::function<void()> tick) override {
        timers_.push_back({intervalSeconds, std::move(tick)});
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

    void fireTimers() {
        for (auto& t : timers_) t.tick();
    }

    const std::vector<Timer>& timers() const { return timers_; }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    std::vector<Timer> timers_;
};

}  // namespace tonavirk::testing
