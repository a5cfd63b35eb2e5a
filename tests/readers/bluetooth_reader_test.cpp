// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "readers/bluetooth_reader.h"
#include "readers/seen_devices.h"
#include "support/tick_log.h"

namespace tonavirk {
namespace {

using Readings = std::map<std::string, double>;

struct Clock {
    std::mutex mutex;
    double now = 1000.0;
    double operator()() {
        std::lock_guard lock(mutex);
        return now;
    }
    void set(double t) {
        std::lock_guard lock(mutex);
        now = t;
    }
};

struct Report {
    const char* id;
    double rssi;
    double at;
};

struct AgeingCase {
    const char* name;
    std::vector<Report> reports;
    double countAt;
    std::size_t count;
    std::optional<double> nearest;
};

class Ageing : public ::testing::TestWithParam<AgeingCase> {};

TEST_P(Ageing, CountsAndPicksTheNearestOfTheLast30Seconds) {
    const auto& c = GetParam();
    auto clock = std::make_shared<Clock>();
    SeenDevices seen([clock] { return (*clock)(); });
    for (const auto& r : c.reports) {
        clock->set(r.at);
        seen.record(r.id, r.rssi);
    }
    clock->set(c.countAt);
    auto summary = seen.age();
    EXPECT_EQ(summary.count, c.count);
    EXPECT_EQ(summary.nearest, c.nearest);
    // What aged out is gone for good: it does not come back at an earlier time.
    EXPECT_EQ(seen.size(), c.count);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, Ageing,
    ::testing::Values(
        AgeingCase{"nothingHeard", {}, 100, 0, std::nullopt},
        AgeingCase{"threeFresh", {{"a", -70, 95}, {"b", -48, 88}, {"c", -90, 70.1}}, 100, 3, -48.0},
        AgeingCase{"exactly30sIsGone", {{"a", -70, 95}, {"b", -40, 70}}, 100, 1, -70.0},
        AgeingCase{"justUnder30sStays", {{"b", -40, 70.000001}}, 100, 1, -40.0},
        AgeingCase{"allOld", {{"a", -70, 10}, {"b", -40, 20}}, 100, 0, std::nullopt},
        AgeingCase{"laterReportReplaces", {{"a", -40, 50}, {"a", -80, 90}}, 100, 1, -80.0},
        // A fresh report keeps a device that would otherwise have aged out.
        AgeingCase{"refreshedKeepsIt", {{"a", -60, 10}, {"a", -61, 85}}, 100, 1, -61.0},
        AgeingCase{"zeroIgnored", {{"a", 0, 99}}, 100, 0, std::nullopt},
        AgeingCase{"positiveIgnored", {{"a", 127, 99}}, 100, 0, std::nullopt},
        AgeingCase{"nanIgnored", {{"a", kNaN, 99}}, 100, 0, std::nullopt},
        // An ignored report leaves the earlier one as it was, time included.
        AgeingCase{"ignoredKeepsEarlier", {{"a", -50, 65}, {"a", 127, 99}, {"a", 0, 99}}, 100, 0, std::nullopt},
        AgeingCase{"nearestIsClosestToZero", {{"a", -99, 99}, {"b", -1, 99}, {"c", -50, 99}}, 100, 3, -1.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Stands in for the platform: records what the reader asks and lets the test send reports.
class FakeBluetooth final : public BluetoothSource {
public:
    struct State {
        std::mutex mutex;
        std::vector<std::string> calls;
        Discovered discovered;
        Clock clock;
    };
    explicit FakeBluetooth(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void open(Discovered d) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back("open");
        state_->discovered = std::move(d);
    }
    void startScan() override {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back("startScan");
    }
    void stopScan() override {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back("stopScan");
    }
    double uptime() override { return state_->clock(); }

private:
    std::shared_ptr<State> state_;
};

struct Rig {
    std::shared_ptr<FakeBluetooth::State> state = std::make_shared<FakeBluetooth::State>();
    std::shared_ptr<BluetoothReader> reader = BluetoothReader::create(std::make_unique<FakeBluetooth>(state));

    void hear(const std::string& id, double rssi, double at) {
        state->clock.set(at);
        FakeBluetooth::Discovered d;
        {
            std::lock_guard lock(state->mutex);
            d = state->discovered;
        }
        ASSERT_TRUE(d) << "reports come only after the reader opened its source";
        d(id, rssi);
    }
    Readings tick(double at) {
        state->clock.set(at);
        Readings out;
        reader->tick([&](const std::string& id, double v) { out[id] = v; });
        return out;
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(state->mutex);
        return state->calls;
    }
};

void noEmit(const std::string&, double) {}

TEST(BluetoothReaderTest, AlwaysBothChannels) {
    Rig rig;
    const auto& ch = rig.reader->channels();
    ASSERT_EQ(ch.size(), 2u);
    EXPECT_EQ(ch[0].json(), (nlohmann::json{{"id", "mac.btDevices"},
                                            {"kind", "bluetooth.devices"},
                                            {"label", "Bluetooth devices nearby"},
                                            {"range", {0, 30}},
                                            {"adaptive", true},
                                            {"rateHz", 1}}));
    EXPECT_EQ(ch[1].json(), (nlohmann::json{{"id", "mac.btNearest"},
                                            {"kind", "bluetooth.rssi"},
                                            {"label", "Nearest Bluetooth device"},
                                            {"unit", "dBm"},
                                            {"range", {-100, -30}},
                                            {"adaptive", false},
                                            {"rateHz", 1}}));
    // Nothing touches the radio before the first start.
    EXPECT_TRUE(rig.calls().empty());
    rig.reader->stop();
    EXPECT_TRUE(rig.calls().empty());
}

TEST(BluetoothReaderTest, CountEveryTickNearestOnlyWithDevices) {
    Rig rig;
    rig.reader->start(noEmit);
    rig.reader->stop();
    EXPECT_EQ(rig.tick(100), (Readings{{"mac.btDevices", 0}}));
    rig.hear("AA:BB:CC:DD:EE:01", -70, 95);
    rig.hear("AA:BB:CC:DD:EE:02", -48, 88);
    rig.hear("AA:BB:CC:DD:EE:03", -90, 70.1);
    rig.hear("AA:BB:CC:DD:EE:04", 127, 99);
    EXPECT_EQ(rig.tick(100), (Readings{{"mac.btDevices", 3}, {"mac.btNearest", -48}}));
    EXPECT_EQ(rig.tick(118), (Readings{{"mac.btDevices", 1}, {"mac.btNearest", -70}}));
    EXPECT_EQ(rig.tick(125), (Readings{{"mac.btDevices", 0}}));
}

TEST(BluetoothReaderTest, OpensOnceScansOnEveryStartStopsOnStop) {
    Rig rig;
    rig.reader->start(noEmit);
    rig.reader->stop();
    rig.reader->stop();
    rig.reader->start(noEmit);
    rig.reader->stop();
    EXPECT_EQ(rig.calls(),
              (std::vector<std::string>{"open", "startScan", "stopScan", "stopScan", "startScan", "stopScan"}));
}

TEST(BluetoothReaderTest, StopKeepsWhatWasHeard) {
    Rig rig;
    rig.reader->start(noEmit);
    rig.hear("phone", -60, 100);
    rig.reader->stop();
    rig.reader->start(noEmit);
    rig.reader->stop();
    EXPECT_EQ(rig.tick(110), (Readings{{"mac.btDevices", 1}, {"mac.btNearest", -60}}));
}

TEST(BluetoothReaderTest, ReportsAfterTheReaderIsGoneDoNothing) {
    Rig rig;
    rig.reader->start(noEmit);
    rig.reader->stop();
    FakeBluetooth::Discovered d = rig.state->discovered;
    rig.reader.reset();
    d("late", -40);  // must not touch the freed table
}

TEST(BluetoothReaderTest, ReportsFromManyThreadsWhileTicking) {
    Rig rig;
    auto log = std::make_shared<testing::TickLog>();
    rig.reader->start([log](const std::string& id, double) {
        if (id == "mac.btDevices") {
            log->begin();
            log->end();
        }
    });
    FakeBluetooth::Discovered d;
    {
        std::lock_guard lock(rig.state->mutex);
        d = rig.state->discovered;
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([d, t] {
            for (int i = 0; i < 2000; ++i) d("dev" + std::to_string(t * 10 + i % 10), -40.0 - i % 50);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(log->waitForStarts(2));
    rig.reader->stop();
    // Each device keeps its last report: i from 1990 to 1999, so -80 down to -89.
    EXPECT_EQ(rig.tick(1000), (Readings{{"mac.btDevices", 40}, {"mac.btNearest", -80}}));
}

}  // namespace
}  // namespace tonavirk
