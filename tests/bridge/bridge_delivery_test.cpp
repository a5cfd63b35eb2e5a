// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/fakes.h"
#include "linux/glib_main_queue.h"
#include "support/glib_loop.h"
#include "support/recording_script_target.h"

namespace tonavirk {
namespace {

using nlohmann::json;
using testing::FakeMotion;
using testing::FakeReader;
using testing::RecordingScriptTarget;

constexpr std::int64_t kIntervalUs = 50000;

// Keeps when each script was evaluated, on the main loop's clock.
class TimedTarget final : public ScriptTarget {
public:
    void evaluateScript(const std::string& script) override {
        at.push_back(g_get_monotonic_time());
        recorded.scripts.push_back(script);
        if (onScript) onScript();
    }
    std::vector<std::int64_t> at;
    RecordingScriptTarget recorded;
    std::function<void()> onScript;
};

// The real GLib queue, noting when each grid tick began and whether one is running.
// A script's own time can fall in the next interval when the main thread is held up
// during the delivery; the tick's start cannot.
class TickRecordingQueue final : public MainQueue {
public:
    void post(std::function<void()> task) override { inner.post(std::move(task)); }
    Wake startGridTimer(double intervalSeconds, std::function<void()> tick) override {
        return inner.startGridTimer(intervalSeconds, [this, tick = std::move(tick)] {
            ticks.push_back(g_get_monotonic_time());
            current = static_cast<int>(ticks.size()) - 1;
            tick();
            current = -1;
        });
    }
    GLibMainQueue inner;
    std::vector<std::int64_t> ticks;
    int current = -1;  // the running tick's index
};

// Threads emit in quick bursts while the main loop runs: the page gets one
// payload per grid interval at most, each channel's latest value, and nothing
// is lost; once all is delivered the main loop sleeps with no timeout.
TEST(BridgeDeliveryTest, BurstsFromManyThreadsGiveOneDeliveryPerTickOnTheGrid) {
    constexpr int threads = 6;
    constexpr int bursts = 8;
    constexpr int perBurst = 200;
    std::vector<ChannelInfo> infos;
    for (int t = 0; t < threads; ++t) infos.push_back({"mac.c" + std::to_string(t), "k", "C"});
    auto reader = std::make_shared<FakeReader>(infos);
    auto queue = std::make_shared<TickRecordingQueue>();
    auto target = std::make_shared<TimedTarget>();
    std::vector<int> tickOfScript;
    target->onScript = [&] { tickOfScript.push_back(queue->current); };
    auto bridge = Bridge::create(queue, {reader}, std::make_shared<FakeMotion>());
    bridge->setWebView(target);
    bridge->scriptMessageReceived({{"type", "start"}});
    EmitCallback emit = reader->emitCallback();

    std::int64_t started = g_get_monotonic_time();
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const std::string id = "mac.c" + std::to_string(t);
            int value = 0;
            for (int b = 0; b < bursts; ++b) {
                for (int i = 0; i < perBurst; ++i) emit(id, ++value);
                std::this_thread::sleep_for(std::chrono::milliseconds(15 + 7 * t));
            }
            done.fetch_add(1);
            g_main_context_wakeup(nullptr);  // the last payload may have gone out already
        });
    }
    auto allDelivered = [&] {
        if (done.load() < threads) return false;
        std::map<std::string, double> last;
        for (const auto& p : target->recorded.payloads()) {
            for (const auto& pair : p["r"]) last[pair[0]] = pair[1];
        }
        if (last.size() != static_cast<size_t>(threads)) return false;
        for (const auto& [id, v] : last) {
            if (v != bursts * perBurst) return false;
        }
        return true;
    };
    testing::runUntil(allDelivered);
    for (auto& w : workers) w.join();

    // Values only move forward, one pair per channel in each payload.
    std::map<std::string, double> last;
    for (const auto& p : target->recorded.payloads()) {
        std::map<std::string, int> seen;
        for (const auto& pair : p["r"]) {
            std::string id = pair[0];
            EXPECT_EQ(++seen[id], 1) << id;
            if (last.count(id)) {
                EXPECT_GT(pair[1].get<double>(), last[id]) << id;
            }
            last[id] = pair[1];
        }
    }
    // Every payload went out from a tick of its own, each tick in a later interval.
    ASSERT_GE(target->at.size(), 2u);
    EXPECT_GT(queue->ticks.at(0), gridInstantAfter(kIntervalUs, started) - 1);
    ASSERT_EQ(tickOfScript.size(), target->at.size());
    for (size_t i = 0; i < tickOfScript.size(); ++i) {
        EXPECT_GE(tickOfScript[i], 0) << "payload " << i << " outside a tick";
        if (i > 0) {
            EXPECT_GT(tickOfScript[i], tickOfScript[i - 1]) << "payload " << i;
        }
    }
    for (size_t i = 1; i < queue->ticks.size(); ++i) {
        EXPECT_GT(queue->ticks[i] / kIntervalUs, queue->ticks[i - 1] / kIntervalUs) << "tick " << i;
    }
    EXPECT_EQ(testing::pollTimeout(), -1);
}

// Started, with readers that have nothing to say: the main loop is never woken.
TEST(BridgeDeliveryTest, NothingPendingNothingWakesTheMainLoop) {
    auto reader = std::make_shared<FakeReader>(std::vector<ChannelInfo>{{"mac.cpu", "cpu.load", "CPU"}});
    auto queue = std::make_shared<GLibMainQueue>();
    auto target = std::make_shared<TimedTarget>();
    auto bridge = Bridge::create(queue, {reader}, std::make_shared<FakeMotion>());
    bridge->setWebView(target);
    bridge->scriptMessageReceived({{"type", "start"}});
    bridge->scriptMessageReceived({{"type", "motion"}, {"on", true}});
    EXPECT_EQ(testing::pollTimeout(), -1);
    testing::runFor(3 * kIntervalUs / 1000);
    EXPECT_TRUE(target->at.empty());

    reader->emit("mac.cpu", 0.5);
    testing::runUntil([&] { return !target->at.empty(); });
    EXPECT_EQ(target->recorded.payloads().at(0)["r"], json::array({json::array({"mac.cpu", 0.5})}));
    EXPECT_EQ(testing::pollTimeout(), -1);
}

}  // namespace
}  // namespace tonavirk
