// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/main_queue.h"

// glib's own tag, declared so that this header needs no glib.h.
typedef struct _GSource GSource;  // NOLINT(bugprone-reserved-identifier)

namespace tonavirk {

// The deadline that follows `due` for a timer that repeats every `interval`,
// the first on that grid later than `now`: ticks keep to the grid however late
// each one runs, and a tick that ran late by whole intervals is not made up.
std::int64_t nextTickDeadline(std::int64_t due, std::int64_t interval, std::int64_t now);

// The first instant later than `now` on the grid of whole multiples of
// `interval`. Grid timers keep to this grid on g_get_monotonic_time()'s clock
// (CLOCK_MONOTONIC), so timers of one interval share their instants.
std::int64_t gridInstantAfter(std::int64_t interval, std::int64_t now);

// MainQueue on the default GLib main context (the GTK main loop).
class GLibMainQueue final : public MainQueue {
public:
    GLibMainQueue();
    ~GLibMainQueue() override;

    void post(std::function<void()> task) override;
    Wake startGridTimer(double intervalSeconds, std::function<void()> tick) override;

    struct Timer;

private:
    std::vector<GSource*> timers_;
};

}  // namespace tonavirk
