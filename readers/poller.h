// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/dispatch.h"

namespace tonavirk {

// The repeating timer a reader samples its source with. Ticks run on the shared
// utility queue, the first at once, never two of one poller at the same time,
// also across stop() and start(). start() and stop() are called on the
// reader's owning thread only.
class Poller {
public:
    Poller() = default;
    ~Poller();

    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Replaces any running timer; the handler's first call comes at once (or,
    // while an earlier tick still runs, right after it ends), then every
    // `every` seconds. A non-finite or non-positive interval ticks once.
    void start(double every, std::function<void()> handler);
    // Ends the ticks without waiting. A tick already running finishes (and may
    // still report); no tick starts after this returns.
    void stop();

    // Lets one tick of the poller run at a time. A timer firing while another
    // tick runs leaves its handler here; the running tick's thread runs it next.
    struct Gate {
        using Handler = std::shared_ptr<std::function<void()>>;
        std::mutex mutex;
        std::uint64_t generation = 0;  // bumped by every start and stop
        bool busy = false;
        Handler pending;
    };

private:
    std::unique_ptr<TimerSource> timer;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

}  // namespace tonavirk
