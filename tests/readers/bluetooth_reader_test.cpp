// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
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

// Settable time in seconds, locked so report threads and the test thread can read and set it at
// once.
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

// One report: device id, signal strength, and the clock time at which it is recorded.
struct Report {
    const char* id;
    double rssi;
    double at;
};

// count and nearest are what age() should report at countAt, after all reports are recorded.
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
    // Without listening, record takes nothing, as the full-table test shows.
    seen.listen(true);
    for (const auto& r : c.reports) {
        clock->set(r.at);
        seen.record(r.id, r.rssi);
    }
    clock->set(c.countAt);
    // age drops entries 30 or more seconds old, then counts the rest and picks the strongest.
    auto summary = seen.age();
    EXPECT_EQ(summary.count, c.count);
    EXPECT_EQ(summary.nearest, c.nearest);
    // What aged out is gone for good: it does not come back at an earlier time.
    EXPECT_EQ(seen.size(), c.count);
}

// Strength for a report whose value is not a number.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// At 100, a report from 70 is exactly 30 s old and is dropped, while one from 70.000001 stays.
// Zero, positive and NaN strengths are ignored. In ignoredKeepsEarlier the report from 65 is not
// refreshed by the ignored ones, so it ages out at 35 s.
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
    // Shared with the test: a log of calls, the report callback handed to open, and the clock that
    // uptime reads.
    struct State {
        std::mutex mutex;
        std::vector<std::string> calls;
        Discovered discovered;
        Clock clock;
    };
    explicit FakeBluetooth(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Keeps the reader's report callback, so Rig can deliver reports as if the radio heard them.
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
    // The reader's ages follow whatever time the test set.
    double uptime() override { return state_->clock(); }

private:
    std::shared_ptr<State> state_;
};

// Pairs a fake source's state with a reader on it: hear sets the clock and delivers one report;
// tick sets the clock and runs one tick on the calling thread.
struct Rig {
    std::shared_ptr<FakeBluetooth::State> state = std::make_shared<FakeBluetooth::State>();
    std::shared_ptr<BluetoothReader> reader = BluetoothReader::create(std::make_unique<FakeBluetooth>(state));

    void hear(const std::string& id, double rssi, double at) {
        state->clock.set(at);
        FakeBluetooth::Discovered d;
        {
            std::lock_guard lock(state->mutex);
            // Copied under the lock and called only after the lock is released.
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

// Emit callback for tests that read only through Rig::tick.
void noEmit(const std::string&, double) {}

// Both channels are listed whatever the radio does.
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

// mac.btDevices is emitted every tick, and mac.btNearest only while a device is held. The 127
// report is ignored. At 118, only the report from 95 is under 30 s old, so the count is 1 and the
// nearest is −70. At 125 that report is 30 s old too, so none remain.
TEST(BluetoothReaderTest, CountEveryTickNearestOnlyWithDevices) {
    Rig rig;
    rig.reader->start(noEmit);
    EXPECT_EQ(rig.tick(100), (Readings{{"mac.btDevices", 0}}));
    rig.hear("AA:BB:CC:DD:EE:01", -70, 95);
    rig.hear("AA:BB:CC:DD:EE:02", -48, 88);
    rig.hear("AA:BB:CC:DD:EE:03", -90, 70.1);
    rig.hear("AA:BB:CC:DD:EE:04", 127, 99);
    EXPECT_EQ(rig.tick(100), (Readings{{"mac.btDevices", 3}, {"mac.btNearest", -48}}));
    EXPECT_EQ(rig.tick(118), (Readings{{"mac.btDevices", 1}, {"mac.btNearest", -70}}));
    EXPECT_EQ(rig.tick(125), (Readings{{"mac.btDevices", 0}}));
    rig.reader->stop();
}

// open happens only on the first start, and every stop calls stopScan, even a second stop in a
// row.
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

TEST(BluetoothReaderTest, StopForgetsWhatWasHeardAndHearsNothingUntilStarted) {
    // Another program's scan goes on after ours stopped: its reports are not ours.
    Rig rig;
    rig.reader->start(noEmit);
    rig.hear("phone", -60, 100);
    rig.reader->stop();
    // Stopping cleared the table.
    EXPECT_EQ(rig.tick(101), (Readings{{"mac.btDevices", 0}}));
    // Heard while stopped, so it is dropped.
    rig.hear("watch", -50, 102);
    EXPECT_EQ(rig.tick(103), (Readings{{"mac.btDevices", 0}}));
    rig.reader->start(noEmit);
    rig.hear("tag", -70, 104);
    EXPECT_EQ(rig.tick(105), (Readings{{"mac.btDevices", 1}, {"mac.btNearest", -70}}));
    rig.reader->stop();
}

// The process's resident memory in KiB.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    // No VmRSS line gives −1.
    return -1;
}

TEST(BluetoothReaderTest, ACrowdOfMadeUpAddressesCostsTheBoundAtMost) {
    // 450,000 addresses, stopped and then running: the table holds at most kMaxDevices, the
    // ones heard last, and nothing once stopped.
    constexpr int kAddresses = 450000;
    Rig rig;
    rig.reader->start(noEmit);
    rig.reader->stop();
    FakeBluetooth::Discovered d;
    {
        std::lock_guard lock(rig.state->mutex);
        d = rig.state->discovered;
    }
    // BlueZ's object path of each address, written in place: the flood itself allocates nothing.
    char path[] = "/org/bluez/hci0/dev_00_00_00_00_00_00";
    auto flood = [&](int from) {
        for (int i = from; i < from + kAddresses; ++i) {
            // Writes a distinct address for each i after the "dev_" prefix: 02, then the four
            // bytes of i, then 00.
            std::snprintf(path + 20, sizeof path - 20, "%02X_%02X_%02X_%02X_%02X_%02X", 0x02, (i >> 24) & 0xFF,
                          (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF, 0);
            // Strengths cycle from −40 down to −89, so the nearest is −40.
            d(path, -40.0 - i % 50);
        }
    };
    rig.state->clock.set(100);
    const long before = residentKiB();
    // The first flood arrives while stopped and leaves the table empty.
    flood(0);
    EXPECT_EQ(rig.tick(100), (Readings{{"mac.btDevices", 0}}));
    rig.reader->start(noEmit);
    flood(kAddresses);
    // The second flood, while running, fills the table exactly to its bound.
    EXPECT_EQ(rig.tick(100),
              (Readings{{"mac.btDevices", static_cast<double>(SeenDevices::kMaxDevices)}, {"mac.btNearest", -40}}));
    // Today's table is a few hundred KiB; one entry per address was 60 MiB and more.
    const long grown = residentKiB() - before;
    // Growth must stay under 16 MiB for both floods together.
    EXPECT_LT(grown, 16 * 1024) << "resident memory grew by " << grown << " KiB";
    rig.reader->stop();
    EXPECT_EQ(rig.tick(100), (Readings{{"mac.btDevices", 0}}));
    std::printf("900,000 made-up addresses: resident memory %+ld KiB\n", grown);
}

// The clock never moves, so every entry is the same age and eviction follows the order of the last
// report.
TEST(SeenDevicesTest, AFullTableForgetsTheDeviceHeardLongestAgo) {
    SeenDevices seen([] { return 100.0; });
    seen.listen(true);
    char id[16];
    for (std::size_t i = 0; i < SeenDevices::kMaxDevices; ++i) {
        std::snprintf(id, sizeof id, "d%zu", i);
        // d1 is the strongest at −10 but was recorded second, so it is evicted by age of report,
        // not by strength.
        seen.record(id, i == 1 ? -10 : -50);
    }
    seen.record("d0", -20);  // heard again: now the newest
    EXPECT_EQ(seen.size(), SeenDevices::kMaxDevices);
    seen.record("new", -45);  // d1, heard longest ago, makes way
    EXPECT_EQ(seen.size(), SeenDevices::kMaxDevices);
    auto summary = seen.age();
    EXPECT_EQ(summary.count, SeenDevices::kMaxDevices);
    // Once d1 has been evicted, d0's new −20 is the strongest left.
    EXPECT_EQ(summary.nearest, -20.0);
    // Stopping listening empties the table, and record then refuses reports and returns false.
    seen.listen(false);
    EXPECT_EQ(seen.size(), 0u);
    EXPECT_FALSE(seen.record("late", -30));
    EXPECT_EQ(seen.size(), 0u);
}

// The report callback is kept past the reader's destruction and then called once.
TEST(BluetoothReaderTest, ReportsAfterTheReaderIsGoneDoNothing) {
    Rig rig;
    rig.reader->start(noEmit);
    rig.reader->stop();
    FakeBluetooth::Discovered d = rig.state->discovered;
    rig.reader.reset();
    d("late", -40);  // must not touch the freed table
}

// Four threads each send 2000 reports to their own ten ids (dev0–dev9, dev10–dev19, and so on), 40
// ids in all, while the poller ticks at the Clock's default time of 1000.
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
    // The poller must also have ticked at least twice.
    EXPECT_TRUE(log->waitForStarts(2));
    // Each device keeps its last report: i from 1990 to 1999, so -80 down to -89.
    EXPECT_EQ(rig.tick(1000), (Readings{{"mac.btDevices", 40}, {"mac.btNearest", -80}}));
    rig.reader->stop();
}

}  // namespace
}  // namespace tonavirk
