// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "readers/battery_reader.h"
#include "support/tick_log.h"

namespace tonavirk {
namespace {

using Readings = std::map<std::string, double>;

class FakeBattery final : public BatterySource {
public:
    struct State {
        std::mutex mutex;
        BatteryProperties properties;
        int reads = 0;
    };
    FakeBattery(bool present, std::shared_ptr<State> state) : present_(present), state_(std::move(state)) {}
    bool hasBattery() const override { return present_; }
    BatteryProperties read() override {
        std::lock_guard lock(state_->mutex);
        ++state_->reads;
        return state_->properties;
    }

private:
    bool present_;
    std::shared_ptr<State> state_;
};

Readings tickOnce(const BatteryProperties& properties, bool present = true) {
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

struct LevelCase {
    const char* name;
    std::optional<std::int64_t> current, maximum;
    std::optional<double> level;
};

class BatteryLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(BatteryLevel, FollowsCapacityRules) {
    const auto& c = GetParam();
    auto level = batteryLevel(c.current, c.maximum);
    ASSERT_EQ(level.has_value(), c.level.has_value());
    if (c.level) {
        EXPECT_DOUBLE_EQ(*level, *c.level);
    }
    BatteryProperties p;
    p.currentCapacity = c.current;
    p.maxCapacity = c.maximum;
    auto readings = tickOnce(p);
    ASSERT_EQ(readings.count("mac.battery"), c.level ? 1u : 0u);
    if (c.level) {
        EXPECT_DOUBLE_EQ(readings["mac.battery"], *c.level);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatteryLevel,
    ::testing::Values(LevelCase{"percentAlready", 87, 100, 87.0}, LevelCase{"ratio", 400, 500, 80.0},
                      // Multiply first: 1 × 100 / 3 rather than (1 / 3) × 100.
                      LevelCase{"ratioRounding", 1, 3, 100.0 / 3.0},
                      LevelCase{"microwattHours", 31640000, 48120000, 31640000.0 * 100.0 / 48120000.0},
                      LevelCase{"overFullNotClamped", 5200, 5000, 104.0},
                      LevelCase{"percentOver100NotClamped", 101, 100, 101.0}, LevelCase{"maximumOne", 1, 1, 100.0},
                      LevelCase{"maximumZero", 50, 0, std::nullopt}, LevelCase{"maximumNegative", 50, -5, std::nullopt},
                      LevelCase{"noCurrent", std::nullopt, 100, std::nullopt},
                      LevelCase{"noMaximum", 50, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LowAmperage, KeepsOnlyTheLow32BitsAsSigned) {
    struct Case {
        std::int64_t in;
        std::int32_t out;
    };
    const Case cases[] = {
        {1500, 1500},
        {-1500, -1500},
        {0, 0},
        {4294965796LL, -1500},                                             // -1500 as unsigned 32-bit
        {static_cast<std::int64_t>(UINT64_C(0xFFFFFFFFFFFFFA24)), -1500},  // -1500 as unsigned 64-bit
        {(INT64_C(7) << 32) + 1500, 1500},                                 // high bits are dropped
        {INT32_MAX, INT32_MAX},
        {static_cast<std::int64_t>(INT32_MAX) + 1, INT32_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(lowAmperage(c.in), c.out) << c.in;
}

struct PowerCase {
    const char* name;
    std::optional<std::int64_t> voltage, instant, plain;
    std::optional<double> watts;
};

class BatteryPower : public ::testing::TestWithParam<PowerCase> {};

TEST_P(BatteryPower, IsVoltageTimesAmperageWithoutSign) {
    const auto& c = GetParam();
    BatteryProperties p;
    p.voltage = c.voltage;
    p.instantAmperage = c.instant;
    p.amperage = c.plain;
    auto readings = tickOnce(p);
    ASSERT_EQ(readings.count("mac.batteryPower"), c.watts ? 1u : 0u);
    if (c.watts) {
        EXPECT_NEAR(readings["mac.batteryPower"], *c.watts, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BatteryPower,
                         ::testing::Values(PowerCase{"discharging", 12000, -1500, std::nullopt, 18.0},
                                           PowerCase{"charging", 12000, 1500, std::nullopt, 18.0},
                                           PowerCase{"unsigned32Form", 12000, 4294965796LL, std::nullopt, 18.0},
                                           PowerCase{"unsigned64Form", 12000,
                                                     static_cast<std::int64_t>(UINT64_C(0xFFFFFFFFFFFFFA24)),
                                                     std::nullopt, 18.0},
                                           PowerCase{"plainAmperageFallback", 12000, std::nullopt, -500, 6.0},
                                           PowerCase{"instantWinsOverPlain", 12000, -1000, -500, 12.0},
                                           PowerCase{"idle", 12000, 0, std::nullopt, 0.0},
                                           PowerCase{"noAmperage", 12000, std::nullopt, std::nullopt, std::nullopt},
                                           PowerCase{"noVoltage", std::nullopt, -1500, -500, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BatteryReaderTest, TemperatureIsInHundredthsOfADegree) {
    BatteryProperties p;
    p.temperature = 3012;
    EXPECT_DOUBLE_EQ(tickOnce(p).at("mac.batteryTemp"), 30.12);
    p.temperature = -250;
    EXPECT_DOUBLE_EQ(tickOnce(p).at("mac.batteryTemp"), -2.5);
    p.temperature.reset();
    EXPECT_EQ(tickOnce(p).count("mac.batteryTemp"), 0u);
}

TEST(BatteryReaderTest, ExternalPowerIsOneOrZeroAndSilentWhenUnknown) {
    BatteryProperties p;
    p.externalConnected = true;
    EXPECT_EQ(tickOnce(p).at("mac.charging"), 1.0);
    p.externalConnected = false;
    EXPECT_EQ(tickOnce(p).at("mac.charging"), 0.0);
    p.externalConnected.reset();
    EXPECT_EQ(tickOnce(p).count("mac.charging"), 0u);
}

TEST(BatteryReaderTest, EachReadingStandsAlone) {
    // Only the voltage is missing: the power falls silent, the rest are still reported.
    BatteryProperties p;
    p.currentCapacity = 87;
    p.maxCapacity = 100;
    p.temperature = 2950;
    p.instantAmperage = -800;
    p.externalConnected = false;
    EXPECT_EQ(tickOnce(p), (Readings{{"mac.battery", 87.0}, {"mac.batteryTemp", 29.5}, {"mac.charging", 0.0}}));
}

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

TEST(BatteryReaderTest, WithoutABatteryNoChannelsAndNothingEmittedWhileTicking) {
    auto state = std::make_shared<FakeBattery::State>();
    state->properties.currentCapacity = 50;
    state->properties.maxCapacity = 100;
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
    EXPECT_TRUE(log->waitForStarts(2));
    probe->stop();
    reader->stop();
    reader->stop();
    EXPECT_EQ(*emitted, 0);
}

TEST(BatteryReaderTest, TicksOnThePoller) {
    auto state = std::make_shared<FakeBattery::State>();
    state->properties.currentCapacity = 400;
    state->properties.maxCapacity = 500;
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
