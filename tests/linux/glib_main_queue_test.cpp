// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "linux/glib_main_queue.h"
#include "support/glib_loop.h"

namespace tonavirk {
namespace {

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

TEST(GridInstantAfterTest, IsTheNextWholeMultipleOfTheInterval) {
    EXPECT_EQ(gridInstantAfter(50, 0), 50);
    EXPECT_EQ(gridInstantAfter(50, 49), 50);
    EXPECT_EQ(gridInstantAfter(50, 50), 100);  // an instant that is now has passed
    EXPECT_EQ(gridInstantAfter(50000, 123456789), 123500000);
}

constexpr double kInterval = 0.01;
constexpr std::int64_t kIntervalUs = 10000;

using testing::pollTimeout;
using testing::runUntil;

void runFor(int intervals) {
    testing::runFor(static_cast<unsigned>(intervals * kIntervalUs / 1000));
}

// Starts the timer with no descriptors left to the process, as when the
// process has run out of them: the timer must still keep its promises.
MainQueue::Wake startWithoutDescriptors(GLibMainQueue& queue, std::function<void()> tick) {
    g_main_context_default();  // its own descriptor first
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit none = saved;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_NOFILE, &none);
    auto wake = queue.startGridTimer(kInterval, std::move(tick));
    setrlimit(RLIMIT_NOFILE, &saved);
    return wake;
}

struct Mode {
    const char* name;
    bool withoutDescriptors;
};
const Mode kModes[] = {{"timerfd", false}, {"no descriptor left", true}};

void PrintTo(const Mode& mode, std::ostream* out) {
    *out << mode.name;
}

class GridTimerTest : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
        // UBSan probes memory through a pipe before it checks a virtual call; with no
        // descriptor left it reports every such call. The default and tsan builds run it.
        if (GetParam().withoutDescriptors) GTEST_SKIP() << "the sanitizer runtime needs descriptors";
#endif
    }

    // Records when each tick ran; `extra` runs inside the tick.
    MainQueue::Wake start(std::function<void()> extra = nullptr) {
        auto tick = [this, extra] {
            ticks.push_back(g_get_monotonic_time());
            if (extra) extra();
        };
        return GetParam().withoutDescriptors ? startWithoutDescriptors(queue, tick)
                                             : queue.startGridTimer(kInterval, tick);
    }

    static std::int64_t slot(std::int64_t at) {
        return at / kIntervalUs;
    }

    GLibMainQueue queue;
    std::vector<std::int64_t> ticks;
};

TEST_P(GridTimerTest, TicksOnlyWhenAskedOncePerAskOnTheGrid) {
    auto wake = start();
    runFor(4);
    EXPECT_TRUE(ticks.empty());

    // Asks before the tick, from this thread and others, make one tick.
    std::int64_t asked = g_get_monotonic_time();
    wake();
    std::thread other([&] { wake(); });
    other.join();
    wake();
    runUntil([&] { return !ticks.empty(); });
    runFor(4);
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_GE(ticks[0], gridInstantAfter(kIntervalUs, asked));  // never before the grid instant

    wake();
    runUntil([&] { return ticks.size() == 2; });
    EXPECT_GT(slot(ticks[1]), slot(ticks[0]));
}

TEST_P(GridTimerTest, AnAskDuringATickGetsTheNextGridInstant) {
    MainQueue::Wake wake;
    int again = 2;
    wake = start([&] {
        if (again-- > 0) wake();
    });
    wake();
    runUntil([&] { return ticks.size() == 3; });
    runFor(4);
    ASSERT_EQ(ticks.size(), 3u);
    EXPECT_GT(slot(ticks[1]), slot(ticks[0]));
    EXPECT_GT(slot(ticks[2]), slot(ticks[1]));
}

INSTANTIATE_TEST_SUITE_P(Modes, GridTimerTest, ::testing::ValuesIn(kModes), [](const auto& info) {
    return std::string(info.param.withoutDescriptors ? "NoDescriptor" : "TimerFd");
});

TEST(GLibMainQueueTest, NothingWakesTheMainLoopWhileNoTickIsAsked) {
    GLibMainQueue queue;
    int ticks = 0;
    auto wake = queue.startGridTimer(kInterval, [&] { ++ticks; });
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    // Not even a timeout: the loop would sleep until some descriptor is ready.
    EXPECT_EQ(pollTimeout(), -1);

    wake();
    runUntil([&] { return ticks == 1; });
    EXPECT_EQ(pollTimeout(), -1);  // the tick did not ask for another
}

TEST(GLibMainQueueTest, TheTickGoesWithTheQueueAndAWakeAfterwardsIsHarmless) {
    auto count = std::make_shared<int>(0);
    MainQueue::Wake wake;
    {
        GLibMainQueue queue;
        wake = queue.startGridTimer(0.002, [count] { ++*count; });
        wake();
        runUntil([&] { return *count == 1; });
    }
    // The tick, and what it holds, went with the queue.
    EXPECT_EQ(count.use_count(), 1);
    wake();  // a reader thread may still ask
    runFor(3);
    EXPECT_EQ(*count, 1);
}

}  // namespace
}  // namespace tonavirk
