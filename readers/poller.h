#pragma once

#include <functional>
#include <memory>

#include "platform/dispatch.h"

namespace tonavirk {

// The repeating timer a reader samples its source with. Ticks run on the shared
// utility queue, the first at once, never two of one poller at the same time.
// start() and stop() are called on the reader's owning thread only.
class Poller {
public:
    Poller() = default;

    // Replaces any running timer; the handler's first call comes at once, then
    // every `every` seconds. A non-finite or non-positive interval ticks once.
    void start(double every, std::function<void()> handler);
    // Ends the ticks. A tick already running finishes (and may still report).
    void stop();

private:
    std::unique_ptr<TimerSource> timer;
};

}  // namespace tonavirk
