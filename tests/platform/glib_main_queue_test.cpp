/*
 * Checks the GLib-backed main queue: the arithmetic of nextTickDeadline for repeating ticks, and a
 * repeating timer that runs on the default main context and ends with the queue.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdint>
#include <memory>

#include "platform/glib_main_queue.h"

namespace tonavirk {
namespace {

// The next deadline stays on the grid due + k × interval: at now 1234, 234 past due is four whole
// intervals, so the next is 1000 + 5 × 50 = 1250.
TEST(NextTickDeadlineTest, KeepsToTheGridAndDropsWholeMissedIntervals) {
    struct Case {
        const char* name;
        std::int64_t due, interval, now, next;
    };
    const Case cases[] = {
        {"on time", 1000, 50, 1000, 1050},
        {"a little late: the next tick is not pushed back", 1000, 50, 1013, 1050},
        {"late by just under an interval", 1000, 50, 1049, 1050},
        {"late by exactly an interval: that firing is dropped", 1000, 50, 1050, 1100},
        {"late by several intervals: none made up", 1000, 50, 1234, 1250},
        {"early wakeup", 1000, 50, 990, 1050},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nextTickDeadline(c.due, c.interval, c.now), c.next);
    }
}

TEST(GLibMainQueueTest, RepeatingTimerTicksOnTheDefaultContextUntilTheQueueGoes) {
    auto count = std::make_shared<int>(0);
    {
        GLibMainQueue queue;
        queue.startRepeating(0.002, [count] { ++*count; });
        while (*count < 3) g_main_context_iteration(nullptr, TRUE);
    }
    // The tick, and what it holds, went with the queue.
    EXPECT_EQ(count.use_count(), 1);
    // Drains pending events without blocking; the count staying at 3 shows no tick fired after the
    // queue went.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(*count, 3);
}

}  // namespace
}  // namespace tonavirk
