// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "readers/battery_reader.h"
#include "support/tick_log.h"

namespace tonavirk {
namespace {

using Readings = std::map<std::string, double>;

// Reports a fixed presence and returns whatever reading the shared State holds. It counts reads
// under the State's mutex, so a test can change the reading while a reader ticks.
class FakeBattery final : public BatterySource {
public:
    struct State {
        std::mutex mutex;
        BatteryReading properties;
        int reads = 0;
    };
    FakeBattery(bool present, std::shared_ptr<State> state) : present_(present), state_(std::move(state)) {}
    bool hasBattery() const override { return present_; }
    BatteryReading read() override {
        std::lock_guard lock(state_->mutex);
        ++state_->reads;
        return state_->properties;
    }

private:
    bool present_;
    std::shared_ptr<State> state_;
};

// Builds a reader on a fake battery holding the given reading, runs one tick on the calling thread
// and collects each emitted id with its value; a second emit of the same id fails the test.
Readings tickOnce(const BatteryReading& properties, bool present = true) {
    auto state = std::make_shared<FakeBattery::State>();
    state->properties = properties;
    auto reader = BatteryReader::create(std::make_unique<FakeBattery>(present, state));
    Readings out;
    reader->tick([&](const std::string& id, double v) {
        EXPECT_FALSE(out.count(id)) << id << " emitted twice in one tick";
        out[id] = v;
    });
    return out;
}

struct PowerCase {
    const char* name;
    // gaugeWatts is the gauge's own power figure; watts is what the reader should emit, and
    // nullopt means no power channel at all.
    std::optional<double> volts, amps, gaugeWatts;
    std::optional<double> watts;
};

class BatteryPower : public ::testing::TestWithParam<PowerCase> {};

// From the cases: with volts and amps the power is |volts × amps|, so 12 × −1.5 gives 18, even
// when the gauge also reports power. Without one of them the gauge's figure is used, made positive
// (−6 gives 6). With neither, nothing is emitted.
TEST_P(BatteryPower, IsVoltageTimesCurrentWithoutSignElseTheGaugesOwn) {
    const auto& c = GetParam();
    BatteryReading r;
    r.volts = c.volts;
    r.amps = c.amps;
    r.watts = c.gaugeWatts;
    auto readings = tickOnce(r);
    // Power is emitted either exactly once or not at all.
    ASSERT_EQ(readings.count("mac.batteryPower"), c.watts ? 1u : 0u);
    if (c.watts) {
        EXPECT_NEAR(readings["mac.batteryPower"], *c.watts, 1e-9);
    }
}

// Each generated test is named after its case.
INSTANTIATE_TEST_SUITE_P(Cases, BatteryPower,
                         ::testing::Values(PowerCase{"discharging", 12.0, -1.5, std::nullopt, 18.0},
                                           PowerCase{"charging", 12.0, 1.5, std::nullopt, 18.0},
                                           PowerCase{"gaugePower", 12.204, std::nullopt, 8.541, 8.541},
                                           PowerCase{"currentWinsOverGaugePower", 12.0, -1.0, 99.0, 12.0},
                                           PowerCase{"gaugePowerWithoutVoltage", std::nullopt, -1.5, 8.541, 8.541},
                                           PowerCase{"gaugePowerNegative", std::nullopt, std::nullopt, -6.0, 6.0},
                                           PowerCase{"idle", 12.0, 0.0, std::nullopt, 0.0},
                                           PowerCase{"noCurrent", 12.0, std::nullopt, std::nullopt, std::nullopt},
                                           PowerCase{"noVoltage", std::nullopt, -1.5, std::nullopt, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// Level and temperature pass through unchanged, including a negative temperature; a missing
// temperature only drops its own channel.
TEST(BatteryReaderTest, LevelAndTemperatureAsRead) {
    BatteryReading r;
    r.percent = 100.0 / 3.0;
    r.celsius = -2.5;
    EXPECT_EQ(tickOnce(r), (Readings{{"mac.battery", 100.0 / 3.0}, {"mac.batteryTemp", -2.5}}));
    r.percent = 104.0;  // a worn gauge's learned full: not clamped
    r.celsius.reset();
    EXPECT_EQ(tickOnce(r), (Readings{{"mac.battery", 104.0}}));
}

// Plugged in gives 1, unplugged gives 0, and unknown gives no emission.
TEST(BatteryReaderTest, ExternalPowerIsOneOrZeroAndSilentWhenUnknown) {
    BatteryReading p;
    p.pluggedIn = true;
    EXPECT_EQ(tickOnce(p).at("mac.charging"), 1.0);
    p.pluggedIn = false;
    EXPECT_EQ(tickOnce(p).at("mac.charging"), 0.0);
    p.pluggedIn.reset();
    EXPECT_EQ(tickOnce(p).count("mac.charging"), 0u);
}

TEST(BatteryReaderTest, EachReadingStandsAlone) {
    // Only the voltage is missing: the power falls silent, the rest are still reported.
    BatteryReading p;
    p.percent = 87.0;
    p.celsius = 29.5;
    p.amps = -0.8;
    p.pluggedIn = false;
    // No mac.batteryPower: amps without volts and without gauge power leave it out.
    EXPECT_EQ(tickOnce(p), (Readings{{"mac.battery", 87.0}, {"mac.batteryTemp", 29.5}, {"mac.charging", 0.0}}));
}

// Four channels in a fixed order. Level and plugged-in have fixed ranges; temperature and power
// adapt with a minimum span of 2.
TEST(BatteryReaderTest, ChannelsInOrderWithTheirDescriptors) {
    auto reader = BatteryReader::create(std::make_unique<FakeBattery>(true, std::make_shared<FakeBattery::State>()));
    const auto& ch = reader->channels();
    ASSERT_EQ(ch.size(), 4u);
    EXPECT_EQ(ch[0].json(), (nlohmann::json{{"id", "mac.battery"},
                                            {"kind", "battery"},
                                            {"label", "Battery"},
                                            {"unit", "%"},
                                            {"range", {0, 100}},
                                            {"adaptive", false},
                                            {"rateHz", 1}}));
    EXPECT_EQ(ch[1].json(), (nlohmann::json{{"id", "mac.batteryTemp"},
                                            {"kind", "battery.temperature"},
                                            {"label", "Battery temperature"},
                                            {"unit", "°C"},
                                            {"adaptive", true},
                                            {"minSpan", 2},
                                            {"rateHz", 1}}));
    EXPECT_EQ(ch[2].json(), (nlohmann::json{{"id", "mac.batteryPower"},
                                            {"kind", "battery.power"},
                                            {"label", "Power draw"},
                                            {"unit", "W"},
                                            {"adaptive", true},
                                            {"minSpan", 2},
                                            {"rateHz", 1}}));
    EXPECT_EQ(ch[3].json(), (nlohmann::json{{"id", "mac.charging"},
                                            {"kind", "charging"},
                                            {"label", "Plugged in"},
                                            {"range", {0, 1}},
                                            {"adaptive", false},
                                            {"rateHz", 1}}));
}

// A reader on an absent battery lists no channels, and while started it emits nothing even though
// its State holds a level.
TEST(BatteryReaderTest, WithoutABatteryNoChannelsAndNothingEmittedWhileTicking) {
    auto state = std::make_shared<FakeBattery::State>();
    state->properties.percent = 50.0;
    auto reader = BatteryReader::create(std::make_unique<FakeBattery>(false, state));
    EXPECT_TRUE(reader->channels().empty());

    auto log = std::make_shared<testing::TickLog>();
    auto emitted = std::make_shared<std::atomic<int>>(0);
    reader->start([emitted](const std::string&, double) { ++*emitted; });
    // The timer runs: a second reader started after it and ticking proves time has passed.
    auto probe = BatteryReader::create(std::make_unique<FakeBattery>(true, state));
    probe->start([log](const std::string&, double) {
        log->begin();
        log->end();
    });
    // Two probe ticks show that time has passed for the absent reader's timer too.
    EXPECT_TRUE(log->waitForStarts(2));
    probe->stop();
    reader->stop();
    // A second stop in a row must also be accepted.
    reader->stop();
    EXPECT_EQ(*emitted, 0);
}

// start drives tick on the poller; the log is marked only for the expected battery value, so the
// wait passes only once a real reading has arrived.
TEST(BatteryReaderTest, TicksOnThePoller) {
    auto state = std::make_shared<FakeBattery::State>();
    state->properties.percent = 80.0;
    auto reader = BatteryReader::create(std::make_unique<FakeBattery>(true, state));
    auto log = std::make_shared<testing::TickLog>();
    reader->start([log](const std::string& id, double v) {
        if (id == "mac.battery" && v == 80.0) {
            log->begin();
            log->end();
        }
    });
    EXPECT_TRUE(log->waitForStarts(1));
    reader->stop();
}

}  // namespace
}  // namespace tonavirk
