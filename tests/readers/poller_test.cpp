// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "readers/poller.h"
#include "support/tick_log.h"

namespace tonavirk {
namespace {

using namespace std::chrono_literals;
using testing::TickLog;
using testing::waitForRelease;

// With a 3600 s interval, a start only within the wait's patience means the first tick runs
// immediately.
TEST(PollerTest, FirstTickComesAtOnceNotAfterTheInterval) {
    auto log = std::make_shared<TickLog>();
    Poller poller;
    // With an hour between ticks, only an immediate first tick can arrive.
    poller.start(3600, [log] {
        log->begin();
        log->end();
    });
    EXPECT_TRUE(log->waitForStarts(1));
    poller.stop();
}

TEST(PollerTest, KeepsTickingEveryInterval) {
    auto log = std::make_shared<TickLog>();
    Poller poller;
    // A 0.01 s interval lets five ticks arrive well within the wait.
    poller.start(0.01, [log] {
        log->begin();
        log->end();
    });
    EXPECT_TRUE(log->waitForStarts(5));
    poller.stop();
}

TEST(PollerTest, StopRightAfterStartLeavesAtMostTheFirstTick) {
    auto log = std::make_shared<TickLog>();
    std::promise<void> stopped;
    // The first tick, if it began before the stop, holds on until stop() has returned,
    // so any later tick could only start after the stop.
    Poller poller;
    // Every tick shares one future, so each tick blocks in gate.wait() until set_value() runs
    // after stop() has returned.
    poller.start(0.001, [log, gate = stopped.get_future().share()] {
        log->begin();
        gate.wait();
        log->end();
    });
    poller.stop();
    stopped.set_value();
    std::this_thread::sleep_for(100ms);
    // At most one start: the first tick, if it ran before stop(); a later tick would mean stop()
    // failed to cancel the timer.
    EXPECT_LE(log->starts(), 1u);
    // The blocked tick must still finish once the gate opens, so every start gets a matching end.
    EXPECT_TRUE(log->waitForEnds(log->starts()));
}

TEST(PollerTest, NoTickStartsAfterStopReturnsButTheRunningOneFinishes) {
    // The flags live in a shared_ptr captured by the handler, so a tick that runs late never
    // touches freed test locals.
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
        // The flag is checked before begin(), so a tick that starts after stop() is counted here.
        if (flags->stopped) ++flags->startedAfterStop;
        log->begin();
        std::this_thread::sleep_for(2ms);
        log->end();
    });
    ASSERT_TRUE(log->waitForStarts(3));
    poller.stop();
    // The flag is set only after stop() returns, which leaves a short window where a tick can
    // start without being flagged.
    stopped = true;
    const auto atStop = log->starts();
    std::this_thread::sleep_for(100ms);
    // A tick may have begun between the cancel and the flag; none after that.
    EXPECT_LE(log->starts(), atStop + 1);
    // At most one tick may start in that window.
    EXPECT_LE(startedAfterStop.load(), 1);
    // Waiting for the ends shows that the tick running at stop() is allowed to finish.
    EXPECT_TRUE(log->waitForEnds(log->starts()));
}

TEST(PollerTest, StopOnANewPollerAndTwiceDoesNothing) {
    Poller fresh;
    // stop() on a poller that was never started, called twice, must be a no-op.
    fresh.stop();
    fresh.stop();

    auto log = std::make_shared<TickLog>();
    Poller poller;
    poller.start(3600, [log] {
        log->begin();
        log->end();
    });
    ASSERT_TRUE(log->waitForStarts(1));
    poller.stop();
    poller.stop();
    // The hour-long interval allows only the immediate tick, so the two stops add no ticks.
    EXPECT_EQ(log->starts(), 1u);
}

TEST(PollerTest, TicksOfOnePollerNeverOverlap) {
    auto log = std::make_shared<TickLog>();
    Poller poller;
    // Each tick (3 ms) lasts longer than the interval (0.5 ms); maxActive of 1 shows the next tick
    // waits instead of running alongside.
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
    // Even cycles wait for a new tick to begin before stopping, so the stop lands mid-tick during
    // its 2 ms sleep; odd cycles stop at once, perhaps before any tick.
    for (int i = 0; i < 100; ++i) {
        poller.start(0.001, tick);
        // Every other cycle stops mid-tick; the rest stop at once.
        if (i % 2 == 0) {
            ASSERT_TRUE(log->waitForStarts(log->starts() + 1));
        }
        poller.stop();
    }
    // By now starts() is at least 50, so waitForStarts(1) returns at once; the 20 ms sleep gives
    // this start's immediate tick time to overlap a leftover one if ordering were broken.
    poller.start(3600, tick);
    ASSERT_TRUE(log->waitForStarts(1));
    std::this_thread::sleep_for(20ms);
    poller.stop();
    // Every started tick must have ended before maxActive is read.
    ASSERT_TRUE(log->waitForEnds(log->starts()));
    EXPECT_EQ(log->maxActive(), 1);
}

TEST(PollerTest, StartAfterStopTicksAtOnceAgain) {
    auto first = std::make_shared<TickLog>();
    auto second = std::make_shared<TickLog>();
    Poller poller;
    poller.start(3600, [first] {
        first->begin();
        first->end();
    });
    ASSERT_TRUE(first->waitForStarts(1));
    // After stop(), the new start below must tick immediately again despite its hour-long
    // interval.
    poller.stop();
    poller.start(3600, [second] {
        second->begin();
        second->end();
    });
    EXPECT_TRUE(second->waitForStarts(1));
    poller.stop();
    // The first handler ran exactly once, so neither stop nor restart replayed it.
    EXPECT_EQ(first->starts(), 1u);
}

TEST(PollerTest, StartingAgainReplacesTheTimer) {
    auto first = std::make_shared<TickLog>();
    auto second = std::make_shared<TickLog>();
    Poller poller;
    poller.start(0.001, [first] {
        first->begin();
        first->end();
    });
    ASSERT_TRUE(first->waitForStarts(1));
    // Calling start() again without stop() swaps handlers; one tick of the old handler already in
    // flight is tolerated.
    poller.start(0.001, [second] {
        second->begin();
        second->end();
    });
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
        // Each handler's capture holds the only strong reference to its token, so the weak_ptr
        // expires only once that poller has dropped the handler.
        stopped.start(0.001, [log, token = std::move(stoppedToken)] {
            log->begin();
            log->end();
        });
        auto destroyed = std::make_unique<Poller>();
        destroyed->start(0.001, [log, token = std::move(destroyedToken)] {
            log->begin();
            log->end();
        });
        // Both pollers share one log, so four starts means ticking is under way on both.
        ASSERT_TRUE(log->waitForStarts(4));
        stopped.stop();
        // Destroying the poller without calling stop() must also release its handler.
        destroyed.reset();
        EXPECT_TRUE(waitForRelease(stoppedWatch));
        EXPECT_TRUE(waitForRelease(destroyedWatch));
    }
}

TEST(PollerTest, AnIntervalThatIsNotAPositiveNumberTicksOnce) {
    // Zero, negative, NaN and infinite intervals each give one immediate tick, then nothing more
    // during the 50 ms sleep.
    for (double every :
         {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        auto log = std::make_shared<TickLog>();
        Poller poller;
        poller.start(every, [log] {
            log->begin();
            log->end();
        });
        EXPECT_TRUE(log->waitForStarts(1)) << every;
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(log->starts(), 1u) << every;
        poller.stop();
    }
}

}  // namespace
}  // namespace tonavirk

namespace tonavirk {
namespace {

// Process exit with timers still ticking: the workers are joined (or, when a tick
// itself exits, left behind) without a crash in static destruction.
TEST(UtilityQueueExitTest, ExitWithTimersRunning) {
    // Threadsafe style re-executes the test binary for the child process, which matters because
    // pollers have already spawned threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One poller is static and destroyed during exit; the other is leaked and never destroyed; the
    // child must still exit with code 0.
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
    // Here a tick calls exit(3) from a worker thread; the main thread's 20 s sleep and exit(0)
    // must never be reached.
    EXPECT_EXIT(
        {
            static Poller exiting;
            static std::atomic<bool> started{false};
            exiting.start(0.001, [] {
                // started is set only after start(), so the immediate first tick may see false;
                // some later tick exits.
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
