#include "platform/glib_main_queue.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tonavirk {

// g_timeout_add counts each interval from when the previous tick ran, so every
// late wakeup pushes all later ticks back. This source keeps to a fixed grid.
struct GLibMainQueue::Timer {
    GSource source;  // first: GLib allocates the Timer as the source
    std::function<void()>* tick;
    std::int64_t interval;  // microseconds
    std::int64_t due;       // on g_get_monotonic_time()'s clock
};

namespace {

gboolean runOnce(gpointer data) {
    auto* task = static_cast<std::function<void()>*>(data);
    (*task)();
    return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

std::int64_t nextTickDeadline(std::int64_t due, std::int64_t interval, std::int64_t now) {
    std::int64_t next = due + interval;
    if (next <= now) next += ((now - next) / interval + 1) * interval;
    return next;
}

namespace {

gboolean dispatchTimer(GSource* source, GSourceFunc, gpointer) {
    auto* timer = reinterpret_cast<GLibMainQueue::Timer*>(source);
    (*timer->tick)();
    timer->due = nextTickDeadline(timer->due, timer->interval, g_get_monotonic_time());
    g_source_set_ready_time(source, timer->due);
    return G_SOURCE_CONTINUE;
}

void finalizeTimer(GSource* source) {
    delete reinterpret_cast<GLibMainQueue::Timer*>(source)->tick;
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

void GLibMainQueue::startRepeating(double intervalSeconds, std::function<void()> tick) {
    GSource* source = g_source_new(&timerFuncs, sizeof(Timer));
    auto* timer = reinterpret_cast<Timer*>(source);
    timer->tick = new std::function<void()>(std::move(tick));
    timer->interval = std::max<std::int64_t>(1, std::llround(intervalSeconds * 1e6));
    timer->due = g_get_monotonic_time() + timer->interval;
    g_source_set_ready_time(source, timer->due);
    g_source_attach(source, nullptr);
    timers_.push_back(source);
}

}  // namespace tonavirk
