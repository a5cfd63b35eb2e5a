#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "platform/dispatch.h"
#include "readers/poller.h"
#include "tick_log.h"

namespace tonavirk {
namespace {

using namespace std::chrono_literals;
using testing::TickLog;

// Waits (boundedly) until the last strong reference elsewhere is gone.
bool waitForRelease(const std::weak_ptr<int>& token) {
    auto until = std::chrono::steady_clock::now() + TickLog::kPatience;
    while (!token.expired()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(PollerTest, FirstTickComesAtOnceNotAfterTheInterval) {
    auto log = std::make_shared<TickLog>();
    Poller poller;
    // With an hour between ticks, only an immediate first tick can arrive.
    poller.start(3600, [log] { log->begin(); log->end(); });
    EXPECT_TRUE(log->waitForStarts(1));
    poller.stop();
}

TEST(PollerTest, KeepsTickingEveryInterval) {
    auto log = std::make_shared<TickLog>();
    Poller poller;
    poller.start(0.01, [log] { log->begin(); log->end(); });
    EXPECT_TRUE(log->waitForStarts(5));
    poller.stop();
}

TEST(PollerTest, StopRightAfterStartLeavesAtMostTheFirstTick) {
    auto log = std::make_shared<TickLog>();
    std::promise<void> stopped;
    // The first tick, if it began before the stop, holds on until stop() has returned,
    // so any later tick could only start after the stop.
    Poller poller;
    poller.start(0.001, [log, gate = stopped.get_future().share()] {
        log->begin();
        gate.wait();
        log->end();
    });
    poller.stop();
    stopped.set_value();
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(log->starts(), 1u);
    EXPECT_TRUE(log->waitForEnds(log->starts()));
}

TEST(PollerTest, NoTickStartsAfterStopReturnsButTheRunningOneFinishes) {
    struct Flags {
        std::atomic<bool> stopped{false};
        std::atomic<int> startedAfterStop{0};
    };
    auto log = std::make_shared<TickLog>();
    auto flags = std::make_shared<Flags>();
    auto& stopped = flags->stopped;
    auto& startedAfterStop = flags->startedAfterStop;
    Poller poller;
    poller.start(0.001, [log, flags] {
        if (flags->stopped) ++flags->startedAfterStop;
        log->begin();
        std::this_thread::sleep_for(2ms);
        log->end();
    });
    ASSERT_TRUE(log->waitForStarts(3));
    poller.stop();
    stopped = true;
    const auto atStop = log->starts();
    std::this_thread::sleep_for(100ms);
    // A tick may have begun between the cancel and the flag; none after that.
    EXPECT_LE(log->starts(), atStop + 1);
    EXPECT_LE(startedAfterStop.load(), 1);
    EXPECT_TRUE(log->waitForEnds(log->starts()));
}

TEST(PollerTest, StopOnANewPollerAndTwiceDoesNothing) {
    Poller fresh;
    fresh.stop();
    fresh.stop();

    auto log = std::make_shared<TickLog>();
    Poller poller;
    poller.start(3600, [log] { log->begin(); log->end(); });
    ASSERT_TRUE(log->waitForStarts(1));
    poller.stop();
    poller.stop();
    EXPECT_EQ(log->starts(), 1u);
}

TEST(PollerTest, TicksOfOnePollerNeverOverlap) {
    auto log = std::make_shared<TickLog>();
    Poller poller;
    poller.start(0.0005, [log] {
        log->begin();
        std::this_thread::sleep_for(3ms);
        log->end();
    });
    ASSERT_TRUE(log->waitForStarts(20));
    poller.stop();
    EXPECT_EQ(log->maxActive(), 1);
}

TEST(PollerTest, TicksNeverOverlapAcrossQuickStopAndStart) {
    // stop() does not wait for a running tick, and each start ticks at once on
    // some worker: that first tick must still wait for the old one to end.
    auto log = std::make_shared<TickLog>();
    auto tick = [log] {
        log->begin();
        std::this_thread::sleep_for(2ms);
        log->end();
    };
    Poller poller;
    for (int i = 0; i < 100; ++i) {
        poller.start(0.001, tick);
        // Every other cycle stops mid-tick; the rest stop at once.
        if (i % 2 == 0) {
            ASSERT_TRUE(log->waitForStarts(log->starts() + 1));
        }
        poller.stop();
    }
    poller.start(3600, tick);
    ASSERT_TRUE(log->waitForStarts(1));
    std::this_thread::sleep_for(20ms);
    poller.stop();
    ASSERT_TRUE(log->waitForEnds(log->starts()));
    EXPECT_EQ(log->maxActive(), 1);
}

TEST(PollerTest, StartAfterStopTicksAtOnceAgain) {
    auto first = std::make_shared<TickLog>();
    auto second = std::make_shared<TickLog>();
    Poller poller;
    poller.start(3600, [first] { first->begin(); first->end(); });
    ASSERT_TRUE(first->waitForStarts(1));
    poller.stop();
    poller.start(3600, [second] { second->begin(); second->end(); });
    EXPECT_TRUE(second->waitForStarts(1));
    poller.stop();
    EXPECT_EQ(first->starts(), 1u);
}

TEST(PollerTest, StartingAgainReplacesTheTimer) {
    auto first = std::make_shared<TickLog>();
    auto second = std::make_shared<TickLog>();
    Poller poller;
    poller.start(0.001, [first] { first->begin(); first->end(); });
    ASSERT_TRUE(first->waitForStarts(1));
    poller.start(0.001, [second] { second->begin(); second->end(); });
    const auto atReplace = first->starts();
    ASSERT_TRUE(second->waitForStarts(5));
    poller.stop();
    EXPECT_LE(first->starts(), atReplace + 1);
}

TEST(PollerTest, StopAndDestructionReleaseTheHandler) {
    auto stoppedToken = std::make_shared<int>(1);
    std::weak_ptr<int> stoppedWatch = stoppedToken;
    auto destroyedToken = std::make_shared<int>(2);
    std::weak_ptr<int> destroyedWatch = destroyedToken;
    auto log = std::make_shared<TickLog>();
    {
        Poller stopped;
        stopped.start(0.001, [log, token = std::move(stoppedToken)] { log->begin(); log->end(); });
        auto destroyed = std::make_unique<Poller>();
        destroyed->start(0.001, [log, token = std::move(destroyedToken)] { log->begin(); log->end(); });
        ASSERT_TRUE(log->waitForStarts(4));
        stopped.stop();
        destroyed.reset();
        EXPECT_TRUE(waitForRelease(stoppedWatch));
        EXPECT_TRUE(waitForRelease(destroyedWatch));
    }
}

TEST(PollerTest, AnIntervalThatIsNotAPositiveNumberTicksOnce) {
    for (double every : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity()}) {
        auto log = std::make_shared<TickLog>();
        Poller poller;
        poller.start(every, [log] { log->begin(); log->end(); });
        EXPECT_TRUE(log->waitForStarts(1)) << every;
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(log->starts(), 1u) << every;
        poller.stop();
    }
}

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
        once.setEventHandler([warm] { warm->begin(); warm->end(); });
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
    suspended.setEventHandler([log] { log->begin(); log->end(); });
    TimerSource empty(UtilityQueue::shared());
    empty.schedule(TimerSource::Clock::now(), 1ms);
    empty.resume();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log->starts(), 0u);
}

}  // namespace
}  // namespace tonavirk

namespace tonavirk {
namespace {

// Process exit with timers still ticking: the workers are joined (or, when a tick
// itself exits, left behind) without a crash in static destruction.
TEST(UtilityQueueExitTest, ExitWithTimersRunning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static Poller running;  // destroyed after the workers stop
            running.start(0.001, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
            auto* leaked = new Poller;
            leaked->start(0.001, [] {});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            static Poller exiting;
            static std::atomic<bool> started{false};
            exiting.start(0.001, [] {
                if (started) std::exit(3);
            });
            started = true;
            std::this_thread::sleep_for(std::chrono::seconds(20));
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace tonavirk
