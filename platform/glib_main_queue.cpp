#include "platform/glib_main_queue.h"

#include <glib.h>

#include <cmath>
#include <vector>

namespace tonavirk {

struct GLibMainQueue::Timer {
    std::function<void()> tick;
    guint sourceId = 0;
};

namespace {

gboolean runOnce(gpointer data) {
    auto* task = static_cast<std::function<void()>*>(data);
    (*task)();
    return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) { delete static_cast<std::function<void()>*>(data); }

gboolean runTick(gpointer data) {
    static_cast<std::function<void()>*>(data)->operator()();
    return G_SOURCE_CONTINUE;
}

}  // namespace

GLibMainQueue::GLibMainQueue() = default;

GLibMainQueue::~GLibMainQueue() {
    for (auto& t : timers_) {
        if (t->sourceId != 0) g_source_remove(t->sourceId);
    }
}

void GLibMainQueue::post(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    // g_idle_add_full is thread-safe and wakes the default main context.
    g_idle_add_full(G_PRIORITY_DEFAULT, runOnce, heap, deleteTask);
}

void GLibMainQueue::startRepeating(double intervalSeconds, std::function<void()> tick) {
    auto timer = std::make_unique<Timer>();
    timer->tick = std::move(tick);
    auto ms = static_cast<guint>(std::lround(intervalSeconds * 1000.0));
    timer->sourceId = g_timeout_add(ms, runTick, &timer->tick);
    timers_.push_back(std::move(timer));
}

}  // namespace tonavirk
