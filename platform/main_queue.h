#pragma once

#include <functional>

namespace tonavirk {

// The main thread as the rest of the app sees it: tasks posted from any thread
// run there, one at a time, and repeating timers tick there.
class MainQueue {
public:
    virtual ~MainQueue() = default;

    // Runs `task` on the main thread, later (never synchronously). Callable from any thread.
    virtual void post(std::function<void()> task) = 0;

    // Starts a timer on the main thread that calls `tick` every `intervalSeconds`,
    // for the rest of the queue's life. Call only on the main thread.
    virtual void startRepeating(double intervalSeconds, std::function<void()> tick) = 0;
};

}  // namespace tonavirk
