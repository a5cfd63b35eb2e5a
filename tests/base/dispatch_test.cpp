// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "support/tick_log.h"

namespace tonavirk {
namespace {

using namespace std::chrono_literals;
using testing::TickLog;
using testing::waitForRelease;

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
            shared->firstEnded = TimerSource::Clock::now();
        }
        log->end();
    });
    source.resume();
    ASSERT_TRUE(log->waitForStarts(4));
    source.cancel();
    ASSERT_TRUE(log->waitForEnds(log->starts()));

    auto starts = log->startTimes();
    // The merged tick follows the long one; the tick after it waits for the next
    // deadline of the schedule instead of draining a backlog of missed firings.
    const auto firstEnded = shared->firstEnded;
    auto sinceT0 = firstEnded - t0;
    auto nextDeadline = t0 + (sinceT0 / interval + 1) * interval;
    EXPECT_GE(starts[1], firstEnded);
    EXPECT_GE(starts[2], nextDeadline);
    EXPECT_EQ(log->maxActive(), 1);
}

TEST(TimerSourceTest, CancelFromInsideTheTickFinishesThatTick) {
    auto log = std::make_shared<TickLog>();
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    auto source = std::make_unique<TimerSource>(UtilityQueue::shared());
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
    sources.clear();
    for (auto& log : logs) {
        EXPECT_TRUE(log->waitForEnds(log->starts()));
        EXPECT_EQ(log->maxActive(), 1);
    }
}

// One worker sleeps until the next deadline; while it runs a tick that blocks,
// another must take over, or every other source waits for that tick to end.
TEST(TimerSourceTest, ABlockedTickDoesNotHoldUpOtherSources) {
    struct Case {
        const char* name;
        bool resumeOtherDuringTick;  // armed before the blocking tick, or while it runs
        std::chrono::milliseconds otherDelay;
    };
    const Case cases[] = {
        {"armed before, due later", false, 100ms},
        {"armed before, due at once", false, 0ms},
        {"armed during the tick", true, 30ms},
    };
    {
        // Workers started and asleep, as in a running app.
        auto warm = std::make_shared<TickLog>();
        TimerSource once(UtilityQueue::shared());
        once.schedule(TimerSource::Clock::now(), 0ns);
        once.setEventHandler([warm] {
            warm->begin();
            warm->end();
        });
        once.resume();
        ASSERT_TRUE(warm->waitForEnds(1));
        std::this_thread::sleep_for(20ms);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto otherTicked = std::make_shared<std::promise<void>>();
        auto blockerStarted = std::make_shared<std::promise<void>>();
        auto verdict = std::make_shared<std::promise<bool>>();
        auto otherFuture = otherTicked->get_future().share();

        TimerSource other(UtilityQueue::shared());
        other.schedule(TimerSource::Clock::now() + c.otherDelay, 1h);
        other.setEventHandler([otherTicked] { otherTicked->set_value(); });

        TimerSource blocker(UtilityQueue::shared());
        blocker.schedule(TimerSource::Clock::now(), 1h);
        blocker.setEventHandler([otherFuture, blockerStarted, verdict] {
            blockerStarted->set_value();
            // Holds its worker until the other source has ticked (boundedly).
            verdict->set_value(otherFuture.wait_for(TickLog::kPatience) == std::future_status::ready);
        });
        auto sawOther = verdict->get_future();
        auto started = blockerStarted->get_future();
        if (!c.resumeOtherDuringTick) {
            other.resume();
            // Lets a worker settle into waiting for it, so the blocker is handed to that worker.
            std::this_thread::sleep_for(10ms);
        }
        blocker.resume();
        ASSERT_EQ(started.wait_for(TickLog::kPatience), std::future_status::ready);
        if (c.resumeOtherDuringTick) other.resume();
        ASSERT_EQ(sawOther.wait_for(2 * TickLog::kPatience), std::future_status::ready);
        EXPECT_TRUE(sawOther.get());
        blocker.cancel();
        other.cancel();
    }
}

TEST(TimerSourceTest, ASourceNeverResumedOrWithoutHandlerNeverTicks) {
    auto log = std::make_shared<TickLog>();
    TimerSource suspended(UtilityQueue::shared());
    suspended.schedule(TimerSource::Clock::now(), 1ms);
    suspended.setEventHandler([log] {
        log->begin();
        log->end();
    });
    TimerSource empty(UtilityQueue::shared());
    empty.schedule(TimerSource::Clock::now(), 1ms);
    empty.resume();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log->starts(), 0u);
}

}  // namespace
}  // namespace tonavirk
