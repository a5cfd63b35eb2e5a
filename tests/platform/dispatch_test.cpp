/*
 * Exercises TimerSource on the shared utility queue: each source gets a first deadline and
 * interval, then an event handler, then resume to start ticking, and is stopped by cancel or by
 * being destroyed. The handlers record each tick's begin and end in a TickLog. The test thread
 * waits on that log rather than on fixed sleeps, then checks the number of starts, their times and
 * the most ticks running at once. The cases cover firings that pile up during a slow tick, a
 * handler that destroys its own source, many sources sharing one queue, and sources that must stay
 * silent.
 */
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/tick_log.h"

namespace tonavirk {
namespace {

using namespace std::chrono_literals;
using testing::TickLog;
using testing::waitForRelease;

// The first tick sleeps 300 ms against a 20 ms interval, so about fifteen deadlines pass while it
// runs; they must collapse into one follow-up tick, not a burst.
TEST(TimerSourceTest, FiringsDuringALongTickMergeIntoOneTick) {
    const auto interval = 20ms;
    struct Shared {
        std::atomic<int> count{0};
        TimerSource::Clock::time_point firstEnded{};
    };
    auto log = std::make_shared<TickLog>();
    auto shared = std::make_shared<Shared>();
    TimerSource source(UtilityQueue::shared());
    const auto t0 = TimerSource::Clock::now();
    source.schedule(t0, interval);
    source.setEventHandler([log, shared] {
        log->begin();
        // The first tick outlasts about fifteen intervals.
        if (shared->count++ == 0) {
            std::this_thread::sleep_for(300ms);
            // Set only in the first tick; the assertions place the later ticks relative to it.
            shared->firstEnded = TimerSource::Clock::now();
        }
        log->end();
    });
    source.resume();
    // Four starts cover the long tick, the merged one and two more on the schedule.
    ASSERT_TRUE(log->waitForStarts(4));
    source.cancel();
    // Waits until every started tick has ended, so start times and maxActive are final.
    ASSERT_TRUE(log->waitForEnds(log->starts()));

    auto starts = log->startTimes();
    // The merged tick follows the long one; the tick after it waits for the next
    // deadline of the schedule instead of draining a backlog of missed firings.
    const auto firstEnded = shared->firstEnded;
    auto sinceT0 = firstEnded - t0;
    // Rounds up to the first grid point after the long tick: if it ended 305 ms after t0, 305 / 20
    // is 15, so the deadline is t0 + 16 × 20 = t0 + 320 ms.
    auto nextDeadline = t0 + (sinceT0 / interval + 1) * interval;
    EXPECT_GE(starts[1], firstEnded);
    EXPECT_GE(starts[2], nextDeadline);
    // Ticks of one source never overlap, even while the long tick ran past many deadlines.
    EXPECT_EQ(log->maxActive(), 1);
}

TEST(TimerSourceTest, CancelFromInsideTheTickFinishesThatTick) {
    auto log = std::make_shared<TickLog>();
    auto token = std::make_shared<int>(0);
    // The token is moved into the handler, so its expiry shows the handler itself was destroyed.
    std::weak_ptr<int> watch = token;
    auto source = std::make_unique<TimerSource>(UtilityQueue::shared());
    // Kept because the handler resets source; resume goes through it before any tick can run.
    TimerSource* raw = source.get();
    source->schedule(TimerSource::Clock::now(), 1ms);
    source->setEventHandler([log, &source, token = std::move(token)] {
        log->begin();
        // Destroys the source, and with it this handler's owner, mid-tick.
        source.reset();
        log->end();
    });
    raw->resume();
    ASSERT_TRUE(log->waitForEnds(1));
    EXPECT_TRUE(waitForRelease(watch));
    // A 1 ms schedule leaves room for about fifty more firings, none of which may start.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log->starts(), 1u);
}

TEST(TimerSourceTest, ManySourcesTickSideBySide) {
    constexpr int kSources = 12;
    std::vector<std::shared_ptr<TickLog>> logs;
    std::vector<std::unique_ptr<TimerSource>> sources;
    for (int i = 0; i < kSources; ++i) {
        logs.push_back(std::make_shared<TickLog>());
        auto source = std::make_unique<TimerSource>(UtilityQueue::shared());
        source->schedule(TimerSource::Clock::now(), 2ms);
        source->setEventHandler([log = logs.back()] {
            log->begin();
            std::this_thread::sleep_for(1ms);
            log->end();
        });
        source->resume();
        sources.push_back(std::move(source));
    }
    for (auto& log : logs) EXPECT_TRUE(log->waitForStarts(3));
    // Destroying the sources stops them; ticks already started still end, which the loop below
    // waits for.
    sources.clear();
    for (auto& log : logs) {
        EXPECT_TRUE(log->waitForEnds(log->starts()));
        EXPECT_EQ(log->maxActive(), 1);
    }
}

// One source has a handler but is never resumed, the other is resumed with no handler; the log
// must stay empty.
TEST(TimerSourceTest, ASourceNeverResumedOrWithoutHandlerNeverTicks) {
    auto log = std::make_shared<TickLog>();
    TimerSource suspended(UtilityQueue::shared());
    suspended.schedule(TimerSource::Clock::now(), 1ms);
    suspended.setEventHandler([log] { log->begin(); log->end(); });
    TimerSource empty(UtilityQueue::shared());
    empty.schedule(TimerSource::Clock::now(), 1ms);
    empty.resume();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log->starts(), 0u);
}

}  // namespace
}  // namespace tonavirk
