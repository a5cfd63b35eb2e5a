// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/fakes.h"
#include "support/manual_main_queue.h"
#include "support/recording_script_target.h"

namespace tonavirk {
namespace {

using testing::FakeMotion;
using testing::FakeReader;
using testing::ManualMainQueue;
using testing::RecordingScriptTarget;

// Many threads emit while the main thread flushes: every channel's final value
// must arrive and nothing may race (run under ThreadSanitizer).
TEST(BridgeConcurrencyTest, ConcurrentEmitAgainstFlushLosesNoLatestValue) {
    // Eight channels, each written by its own thread with the rising values 1 to 5000, so each
    // channel's last value must be 5000.
    constexpr int threads = 8;
    constexpr int perThread = 5000;
    std::vector<ChannelInfo> infos;
    for (int t = 0; t < threads; ++t) infos.push_back({"mac.c" + std::to_string(t), "k", "C"});
    auto reader = std::make_shared<FakeReader>(infos);
    auto queue = std::make_shared<ManualMainQueue>();
    auto view = std::make_shared<RecordingScriptTarget>();
    auto bridge = Bridge::create(queue, {reader}, std::make_shared<FakeMotion>());
    bridge->setWebView(view);
    // The bridge receives "start" before any thread emits.
    bridge->scriptMessageReceived({{"type", "start"}});
    EmitCallback emit = reader->emitCallback();

    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const std::string id = "mac.c" + std::to_string(t);
            for (int i = 1; i <= perThread; ++i) emit(id, i);
            done.fetch_add(1);
        });
    }
    while (done.load() < threads) queue->fireTimers();
    for (auto& w : workers) w.join();
    // One more fire after the joins delivers whatever was emitted after the last flush.
    queue->fireTimers();

    std::map<std::string, double> last;
    for (const auto& p : view->payloads()) {
        // Each payload's "r" holds [id, value] pairs.
        for (const auto& pair : p["r"]) {
            std::string id = pair[0];
            double v = pair[1];
            auto it = last.find(id);
            if (it != last.end()) {
                // Strictly greater, so a value delivered twice for the same channel also fails.
                EXPECT_GT(v, it->second) << id;  // values only move forward
            }
            last[id] = v;
        }
    }
    // Every channel must appear in at least one payload.
    ASSERT_EQ(last.size(), static_cast<size_t>(threads));
    for (const auto& [id, v] : last) EXPECT_EQ(v, perThread) << id;
}

}  // namespace
}  // namespace tonavirk
