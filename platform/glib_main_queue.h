#pragma once

#include <memory>
#include <vector>

#include "platform/main_queue.h"

namespace tonavirk {

// MainQueue on the default GLib main context (the GTK main loop).
class GLibMainQueue final : public MainQueue {
public:
    GLibMainQueue();
    ~GLibMainQueue() override;

    void post(std::function<void()> task) override;
    void startRepeating(double intervalSeconds, std::function<void()> tick) override;

private:
    struct Timer;
    std::vector<std::unique_ptr<Timer>> timers_;
};

}  // namespace tonavirk
