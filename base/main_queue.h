// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>

namespace tonavirk {

// The main thread as the rest of the app sees it: tasks posted from any thread
// run there, one at a time, and grid timers tick there.
class MainQueue {
public:
    // Asks a grid timer for one tick. Callable from any thread; cheap when a tick
    // is already asked for.
    using Wake = std::function<void()>;

    virtual ~MainQueue() = default;

    // Runs `task` on the main thread, later (never synchronously). Callable from any thread.
    virtual void post(std::function<void()> task) = 0;

    // Starts a timer on the main thread whose ticks keep to a fixed grid, one
    // instant every `intervalSeconds` from now, for the rest of the queue's life,
    // but which ticks only when asked: each call of the returned Wake asks for one
    // tick at the first grid instant after the call, and calls before that tick
    // merge into it. A tick that runs late does not move the grid, and never two
    // ticks fall in one interval. Between asks nothing wakes the main thread.
    // Call only on the main thread.
    virtual Wake startGridTimer(double intervalSeconds, std::function<void()> tick) = 0;
};

}  // namespace tonavirk
