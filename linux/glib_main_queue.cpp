// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/glib_main_queue.h"

#include <glib.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tonavirk {

namespace {

// What a grid timer's Wake and its source share; outlives whichever goes first.
struct Grid {
    int fd = -1;                // one-shot timerfd on CLOCK_MONOTONIC, g_get_monotonic_time()'s clock
    std::int64_t interval = 1;  // microseconds
    std::atomic<bool> asked{false};

    ~Grid() {
        if (fd >= 0) close(fd);
    }

    void wake() {
        // Only the first ask since the last tick arms the timerfd. Arming it does
        // not wake the main loop now, as g_source_set_ready_time from another
        // thread would: the loop's poll sees the fd when the instant comes.
        if (asked.exchange(true)) return;
        if (fd < 0) return;  // the source ticks on every grid instant instead
        std::int64_t next = gridInstantAfter(interval, g_get_monotonic_time());
        itimerspec when{};
        when.it_value.tv_sec = static_cast<time_t>(next / G_USEC_PER_SEC);
        when.it_value.tv_nsec = static_cast<long>(next % G_USEC_PER_SEC * 1000);
        timerfd_settime(fd, TFD_TIMER_ABSTIME, &when, nullptr);
    }
};

}  // namespace

// The source behind a grid timer. It is ready when its timerfd fires; without
// a timerfd (none could be made) it wakes on every grid instant and ticks only
// on those that were asked for.
struct GLibMainQueue::Timer {
    GSource source;  // first: GLib allocates the Timer as the source
    std::function<void()>* tick;
    std::shared_ptr<Grid>* grid;
    std::int64_t due;  // fallback only: the next grid instant
};

namespace {

gboolean runOnce(gpointer data) {
    auto* task = static_cast<std::function<void()>*>(data);
    (*task)();
    return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

std::int64_t nextTickDeadline(std::int64_t due, std::int64_t interval, std::int64_t now) {
    std::int64_t next = due + interval;
    if (next <= now) next += ((now - next) / interval + 1) * interval;
    return next;
}

std::int64_t gridInstantAfter(std::int64_t interval, std::int64_t now) {
    return nextTickDeadline(0, interval, now);
}

namespace {

gboolean dispatchTimer(GSource* source, GSourceFunc /*unused*/, gpointer /*unused*/) {
    auto* timer = reinterpret_cast<GLibMainQueue::Timer*>(source);
    Grid& grid = **timer->grid;
    if (grid.fd >= 0) {
        std::uint64_t expirations;
        // Clears the fd. It cannot have been re-armed since it fired: only a
        // Wake that finds `asked` clear arms it, and `asked` is cleared below.
        [[maybe_unused]] auto got = read(grid.fd, &expirations, sizeof expirations);
    } else {
        timer->due = nextTickDeadline(timer->due, grid.interval, g_get_monotonic_time());
        g_source_set_ready_time(source, timer->due);
    }
    // Cleared before the tick: an ask that comes during it gets the next instant.
    if (grid.asked.exchange(false)) (*timer->tick)();
    return G_SOURCE_CONTINUE;
}

void finalizeTimer(GSource* source) {
    auto* timer = reinterpret_cast<GLibMainQueue::Timer*>(source);
    delete timer->tick;
    delete timer->grid;
}

GSourceFuncs timerFuncs = {nullptr, nullptr, dispatchTimer, finalizeTimer, nullptr, nullptr};

}  // namespace

GLibMainQueue::GLibMainQueue() = default;

GLibMainQueue::~GLibMainQueue() {
    for (auto* source : timers_) {
        g_source_destroy(source);
        g_source_unref(source);
    }
}

void GLibMainQueue::post(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    // g_idle_add_full is thread-safe and wakes the default main context.
    g_idle_add_full(G_PRIORITY_DEFAULT, runOnce, heap, deleteTask);
}

MainQueue::Wake GLibMainQueue::startGridTimer(double intervalSeconds, std::function<void()> tick) {
    auto grid = std::make_shared<Grid>();
    grid->interval = std::max<std::int64_t>(1, std::llround(intervalSeconds * 1e6));
    grid->fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);

    GSource* source = g_source_new(&timerFuncs, sizeof(Timer));
    auto* timer = reinterpret_cast<Timer*>(source);
    timer->tick = new std::function<void()>(std::move(tick));
    timer->grid = new std::shared_ptr<Grid>(grid);
    if (grid->fd >= 0) {
        g_source_add_unix_fd(source, grid->fd, G_IO_IN);
    } else {
        timer->due = gridInstantAfter(grid->interval, g_get_monotonic_time());
        g_source_set_ready_time(source, timer->due);
    }
    g_source_attach(source, nullptr);
    timers_.push_back(source);
    return [grid] { grid->wake(); };
}

}  // namespace tonavirk
