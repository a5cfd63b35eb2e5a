// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "linux/power_supply_battery.h"
#include "readers/battery_reader.h"
#include "support/temp_dir.h"
#include "support/umockdev_testbed.h"

namespace tonavirk {
namespace {

using testing::Testbed;
using Readings = std::map<std::string, double>;

const std::string kFixtures = TONAVIRK_FIXTURES;
const std::string kThinkPadBattery =
    "/sys/devices/LNXSYSTM:00/LNXSYBUS:00/PNP0A08:00/device:00/PNP0C09:00/PNP0C0A:00/power_supply/BAT0";
const std::string kThinkPadAC =
    "/sys/devices/LNXSYSTM:00/LNXSYBUS:00/PNP0A08:00/device:00/PNP0C09:00/ACPI0003:00/power_supply/AC";
const std::string kAmdBattery = "/sys/devices/LNXSYSTM:00/LNXSYBUS:00/PNP0C0A:00/power_supply/BAT1";
const std::string kAmdAdapter = "/sys/devices/LNXSYSTM:00/LNXSYBUS:00/ACPI0003:00/power_supply/ADP1";

Readings tick(BatteryReader& reader) {
    Readings out;
    reader.tick([&](const std::string& id, double v) { out[id] = v; });
    return out;
}

// ---- the mapping from kernel attributes, fed values directly ----

// Each value of a reading, or none; plain units.
struct Expected {
    std::optional<double> percent, celsius, volts, amps, watts;
    std::optional<bool> pluggedIn;
};

struct MappingCase {
    const char* name;
    PowerSupplyValues in;
    Expected out;
};

void expectSame(const char* what, std::optional<double> got, std::optional<double> want) {
    ASSERT_EQ(got.has_value(), want.has_value()) << what;
    if (want) {
        EXPECT_DOUBLE_EQ(*got, *want) << what;
    }
}

void expectReading(const BatteryReading& r, const Expected& e) {
    expectSame("percent", r.percent, e.percent);
    expectSame("celsius", r.celsius, e.celsius);
    expectSame("volts", r.volts, e.volts);
    expectSame("amps", r.amps, e.amps);
    expectSame("watts", r.watts, e.watts);
    EXPECT_EQ(r.pluggedIn, e.pluggedIn);
}

class PowerSupplyMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(PowerSupplyMapping, GivesTheReadingInPlainUnits) {
    const auto& c = GetParam();
    expectReading(batteryReadingFrom(c.in), c.out);
}

PowerSupplyValues values(std::initializer_list<std::pair<const char*, std::int64_t>> numbers,
                         std::optional<std::string> status = std::nullopt, std::optional<bool> online = std::nullopt) {
    PowerSupplyValues v;
    const std::map<std::string, std::optional<std::int64_t> PowerSupplyValues::*> fields = {
        {"charge_now", &PowerSupplyValues::chargeNow},
        {"charge_full", &PowerSupplyValues::chargeFull},
        {"energy_now", &PowerSupplyValues::energyNow},
        {"energy_full", &PowerSupplyValues::energyFull},
        {"charge_full_design", &PowerSupplyValues::chargeFullDesign},
        {"energy_full_design", &PowerSupplyValues::energyFullDesign},
        {"capacity", &PowerSupplyValues::capacity},
        {"temp", &PowerSupplyValues::temp},
        {"voltage_now", &PowerSupplyValues::voltageNow},
        {"current_now", &PowerSupplyValues::currentNow},
        {"power_now", &PowerSupplyValues::powerNow},
    };
    for (auto [name, value] : numbers) v.*(fields.at(name)) = value;
    v.status = std::move(status);
    v.externalOnline = online;
    return v;
}

constexpr auto none = std::nullopt;

Expected level(std::optional<double> percent) {
    Expected e;
    e.percent = percent;
    return e;
}

Expected heat(double celsius) {
    Expected e;
    e.celsius = celsius;
    return e;
}

Expected electric(std::optional<double> volts, std::optional<double> amps, std::optional<double> watts = none,
                  std::optional<bool> pluggedIn = none) {
    Expected e;
    e.volts = volts;
    e.amps = amps;
    e.watts = watts;
    e.pluggedIn = pluggedIn;
    return e;
}

Expected plugged(std::optional<bool> pluggedIn) {
    Expected e;
    e.pluggedIn = pluggedIn;
    return e;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PowerSupplyMapping,
    ::testing::Values(
        MappingCase{"chargeFamily", values({{"charge_now", 2816000}, {"charge_full", 3520000}, {"capacity", 80}}),
                    level(80.0)},
        MappingCase{"energyFamily", values({{"energy_now", 31640000}, {"energy_full", 48120000}}),
                    level(31640000.0 * 100.0 / 48120000.0)},
        MappingCase{"ratio", values({{"charge_now", 400}, {"charge_full", 500}}), level(80.0)},
        // Multiply first: 1 × 100 / 3 rather than (1 / 3) × 100.
        MappingCase{"ratioRounding", values({{"charge_now", 1}, {"charge_full", 3}}), level(100.0 / 3.0)},
        MappingCase{"fullOfOne", values({{"energy_now", 1}, {"energy_full", 1}}), level(100.0)},
        MappingCase{"overFullNotClamped", values({{"charge_now", 5200}, {"charge_full", 5000}}), level(104.0)},
        MappingCase{"capacityOnly", values({{"capacity", 65}}), level(65.0)},
        MappingCase{"capacityOver100NotClamped", values({{"capacity", 101}}), level(101.0)},
        // A full of 0 (a battery that lost its learned capacity) falls back to the percentage.
        MappingCase{"zeroFullFallsBack", values({{"charge_now", 2000}, {"charge_full", 0}, {"capacity", 40}}),
                    level(40.0)},
        MappingCase{"negativeFullFallsBack", values({{"charge_now", 50}, {"charge_full", -5}}), level(none)},
        MappingCase{"nowWithoutFull", values({{"energy_now", 31640000}, {"capacity", 65}}), level(65.0)},
        MappingCase{"nowOnlyNoLevel", values({{"charge_now", 2000}}), level(none)},
        // Fuel gauges that know only the design capacity.
        MappingCase{"chargeDesignStandsInForFull", values({{"charge_now", 1200000}, {"charge_full_design", 2400000}}),
                    level(50.0)},
        MappingCase{"energyDesignStandsInForFull",
                    values({{"energy_now", 20000000}, {"energy_full_design", 50000000}, {"capacity", 41}}),
                    level(40.0)},
        MappingCase{"fullWinsOverDesign",
                    values({{"charge_now", 1000}, {"charge_full", 2000}, {"charge_full_design", 4000}}), level(50.0)},
        MappingCase{"zeroDesignFallsBack", values({{"charge_now", 1000}, {"charge_full_design", 0}, {"capacity", 30}}),
                    level(30.0)},
        MappingCase{"temperatureInTenths", values({{"temp", 312}}), heat(31.2)},
        MappingCase{"temperatureBelowZero", values({{"temp", -53}}), heat(-5.3)},
        MappingCase{"unitsOfVoltageAndCurrent", values({{"voltage_now", 12204000}, {"current_now", 1853000}}),
                    electric(12.204, 1.853)},
        // Most drivers print the magnitude; the status gives the direction.
        MappingCase{"dischargingMakesNegative",
                    values({{"voltage_now", 12000000}, {"current_now", 1500000}}, "Discharging"),
                    electric(12.0, -1.5, none, false)},
        MappingCase{"dischargingAlreadyNegative",
                    values({{"voltage_now", 12000000}, {"current_now", -1500000}}, "Discharging"),
                    electric(12.0, -1.5, none, false)},
        MappingCase{"chargingMakesPositive", values({{"voltage_now", 12000000}, {"current_now", -1500000}}, "Charging"),
                    electric(12.0, 1.5, none, true)},
        MappingCase{"unknownKeepsPrintedSign", values({{"voltage_now", 12000000}, {"current_now", -700000}}, "Unknown"),
                    electric(12.0, -0.7)},
        // The current's full range as the kernel prints it (a signed 32-bit number of µA).
        MappingCase{"largestCurrent", values({{"current_now", -2147483648}}, "Charging"),
                    electric(none, 2147.483648, none, true)},
        // power_now is the gauge's own figure, whatever the voltage; its sign says nothing.
        MappingCase{"gaugePower", values({{"voltage_now", 12204000}, {"power_now", 8541000}}, "Discharging"),
                    electric(12.204, none, 8.541, false)},
        MappingCase{"gaugePowerWithZeroVoltage", values({{"voltage_now", 0}, {"power_now", 8541000}}),
                    electric(0.0, none, 8.541)},
        MappingCase{"gaugePowerPrintedNegative", values({{"power_now", -8541000}}), electric(none, none, 8.541)},
        MappingCase{"currentAndPower",
                    values({{"voltage_now", 12000000}, {"current_now", 1000000}, {"power_now", 99000000}}),
                    electric(12.0, 1.0, 99.0)},
        MappingCase{"adapterOverridesStatus", values({}, "Discharging", true), plugged(true)},
        MappingCase{"adapterOffline", values({}, "Full", false), plugged(false)},
        MappingCase{"fullMeansPlugged", values({}, "Full"), plugged(true)},
        MappingCase{"notChargingMeansPlugged", values({}, "Not charging"), plugged(true)},
        MappingCase{"unknownStatusSaysNothing", values({}, "Unknown"), plugged(none)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- real machines on umockdev testbeds ----

class BatteryMachine : public ::testing::Test {
protected:
    void load(const std::string& machine) {
        ASSERT_TRUE(bed.addFile(kFixtures + "/" + machine + "/power_supply.umockdev"));
        ASSERT_TRUE(Testbed::active());
    }
    Testbed bed;
};

TEST_F(BatteryMachine, ThinkPadEnergyBatteryWithoutTemperature) {
    load("thinkpad-t480");
    auto source = std::make_unique<PowerSupplyBattery>();
    EXPECT_EQ(source->batteryPath(), "/sys/class/power_supply/BAT0");
    EXPECT_EQ(source->externalSupplyCount(), 2u);  // AC and the USB-C port
    auto reader = BatteryReader::create(std::move(source));
    EXPECT_EQ(reader->channels().size(), 4u);
    auto r = tick(*reader);
    EXPECT_DOUBLE_EQ(r.at("mac.battery"), 31640000.0 * 100.0 / 48120000.0);
    EXPECT_EQ(r.count("mac.batteryTemp"), 0u);
    // The gauge's own power_now, not rounded through a current in whole milliamperes.
    EXPECT_NEAR(r.at("mac.batteryPower"), 8.541, 1e-9);
    EXPECT_EQ(r.at("mac.charging"), 0.0);

    // Plugged in: the adapter says so, whatever the battery's status still says.
    bed.set(kThinkPadAC, "online", "1\n");
    EXPECT_EQ(tick(*reader).at("mac.charging"), 1.0);
    bed.set(kThinkPadBattery, "energy_now", "48120000\n");
    EXPECT_DOUBLE_EQ(tick(*reader).at("mac.battery"), 100.0);
}

// An energy-family gauge's power needs no voltage: one that reads 0, less than a
// millivolt or nothing at all leaves power_now as it is.
TEST_F(BatteryMachine, GaugePowerWhateverTheVoltage) {
    load("thinkpad-t480");
    auto reader = BatteryReader::create(std::make_unique<PowerSupplyBattery>());
    for (const char* voltage : {"0\n", "999\n", "1\n", "unknown\n", "12204000\n"}) {
        bed.set(kThinkPadBattery, "voltage_now", voltage);
        EXPECT_NEAR(tick(*reader).at("mac.batteryPower"), 8.541, 1e-9) << "voltage_now " << voltage;
    }
    bed.set(kThinkPadBattery, "power_now", "-8541000\n");
    EXPECT_NEAR(tick(*reader).at("mac.batteryPower"), 8.541, 1e-9) << "printed negative";
    bed.set(kThinkPadBattery, "power_now", "\n");
    EXPECT_EQ(tick(*reader).count("mac.batteryPower"), 0u) << "unreadable";
}

TEST_F(BatteryMachine, AmdChargeBatteryCharging) {
    load("rog-strix-g17-amd");
    auto reader = BatteryReader::create(std::make_unique<PowerSupplyBattery>());
    auto r = tick(*reader);
    EXPECT_DOUBLE_EQ(r.at("mac.battery"), 2816000.0 * 100.0 / 3520000.0);
    EXPECT_NEAR(r.at("mac.batteryPower"), 16.524 * 1.853, 1e-9);
    EXPECT_EQ(r.at("mac.charging"), 1.0);
    EXPECT_EQ(r.count("mac.batteryTemp"), 0u);

    bed.set(kAmdAdapter, "online", "0\n");
    bed.set(kAmdBattery, "status", "Discharging\n");
    bed.set(kAmdBattery, "current_now", "950000\n");
    r = tick(*reader);
    EXPECT_EQ(r.at("mac.charging"), 0.0);
    EXPECT_NEAR(r.at("mac.batteryPower"), 16.524 * 0.950, 1e-9);
}

TEST_F(BatteryMachine, MacBookBatteryWithTemperature) {
    load("macbook-pro-intel");
    auto reader = BatteryReader::create(std::make_unique<PowerSupplyBattery>());
    auto r = tick(*reader);
    EXPECT_DOUBLE_EQ(r.at("mac.batteryTemp"), 31.2);
    EXPECT_NEAR(r.at("mac.batteryPower"), 12.113 * 1.297, 1e-9);
    EXPECT_EQ(r.at("mac.charging"), 0.0);
    EXPECT_DOUBLE_EQ(r.at("mac.battery"), 3080000.0 * 100.0 / 4960000.0);
}

TEST_F(BatteryMachine, DesktopMouseBatteryIsNotTheMachines) {
    load("desktop");
    auto source = std::make_unique<PowerSupplyBattery>();
    EXPECT_FALSE(source->hasBattery());
    EXPECT_EQ(source->discovery().absent,
              "only a Device-scope battery found at /sys/class/power_supply/hidpp_battery_0");
    auto reader = BatteryReader::create(std::move(source));
    EXPECT_TRUE(reader->channels().empty());
    EXPECT_TRUE(tick(*reader).empty());
}

TEST_F(BatteryMachine, NoPowerSupplyFolderAtAll) {
    // An empty testbed: /sys/class/power_supply does not exist.
    ASSERT_TRUE(Testbed::active());
    auto source = std::make_unique<PowerSupplyBattery>();
    EXPECT_EQ(source->discovery().absent, "no power supplies in /sys/class/power_supply");
    auto reader = BatteryReader::create(std::move(source));
    EXPECT_TRUE(reader->channels().empty());
    EXPECT_TRUE(tick(*reader).empty());
}

// A fuel gauge recorded from a real tablet (see the fixture's header).
TEST_F(BatteryMachine, RecordedAxp288FuelGauge) {
    load("atom-tablet-axp288");
    auto source = std::make_unique<PowerSupplyBattery>();
    EXPECT_EQ(source->externalSupplyCount(), 0u);
    EXPECT_EQ(source->discovery().notes,
              (std::vector<std::string>{"axp288_fuel_gauge (Battery): the computer's battery",
                                        "no Mains or USB supply: external power from the battery's status",
                                        "no temp attribute, so no battery temperature (ACPI batteries have none)",
                                        "level from charge_now and charge_full"}));
    auto reader = BatteryReader::create(std::move(source));
    auto r = tick(*reader);
    EXPECT_DOUBLE_EQ(r.at("mac.battery"), 4816448.0 * 100.0 / 6404944.0);
    EXPECT_NEAR(r.at("mac.batteryPower"), 3.872 * 0.928, 1e-9);
    EXPECT_EQ(r.at("mac.charging"), 0.0);
    EXPECT_EQ(r.count("mac.batteryTemp"), 0u);
}

// ---- several batteries as one ----

BatteryReading battery(BatteryState state, std::optional<double> energyWh, std::optional<double> fullWh,
                       std::optional<double> percent, std::optional<double> watts = std::nullopt) {
    BatteryReading r;
    r.state = state;
    r.energyWh = energyWh;
    r.energyFullWh = fullWh;
    r.percent = percent;
    r.watts = watts;
    return r;
}

// The state of two batteries as one, after the table of UPower's own test of its display
// device (src/linux/integration-test.py, test_display_state_aggregation), with what each
// says of external power when no adapter tells. Where UPower leaves the answer open (an
// unknown battery beside a full or empty one) the known state stands.
TEST(CombinedBatteryTest, StateOfTwoAsThePowerDaemonShowsIt) {
    using S = BatteryState;
    const struct {
        S first, second, combined;
        std::optional<bool> pluggedIn;
    } cases[] = {
        {S::Discharging, S::NotCharging, S::Discharging, false},
        {S::NotCharging, S::Discharging, S::Discharging, false},
        {S::Discharging, S::Full, S::Discharging, false},
        {S::Discharging, S::Unknown, S::Discharging, false},
        {S::Charging, S::Full, S::Charging, true},
        {S::Charging, S::NotCharging, S::Charging, true},
        {S::Charging, S::Unknown, S::Charging, true},
        {S::Charging, S::Discharging, S::Unknown, std::nullopt},  // conflicting: no direction
        {S::NotCharging, S::NotCharging, S::NotCharging, true},
        {S::NotCharging, S::Full, S::NotCharging, true},
        {S::NotCharging, S::Unknown, S::NotCharging, true},
        {S::Unknown, S::Full, S::Full, true},
        {S::Full, S::Full, S::Full, true},
        {S::Unknown, S::Unknown, S::Unknown, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.first) << " + " << static_cast<int>(c.second));
        const auto r = combinedBattery({battery(c.first, 10, 20, 50), battery(c.second, 30, 40, 75)}, std::nullopt);
        EXPECT_EQ(r.state, c.combined);
        EXPECT_EQ(r.pluggedIn, c.pluggedIn);
        // An adapter that answers decides, whatever the batteries say.
        EXPECT_EQ(combinedBattery({battery(c.first, 10, 20, 50), battery(c.second, 30, 40, 75)}, true).pluggedIn, true);
    }
}

TEST(CombinedBatteryTest, LevelPowerAndTemperature) {
    using S = BatteryState;
    // Energy over full energy, not the mean of the levels (that would be 62.5).
    auto r =
        combinedBattery({battery(S::Discharging, 10, 20, 50, 6.6), battery(S::NotCharging, 30, 40, 75, 0.0)}, false);
    EXPECT_DOUBLE_EQ(*r.percent, 40.0 * 100.0 / 60.0);
    EXPECT_DOUBLE_EQ(*r.energyWh, 40.0);
    EXPECT_DOUBLE_EQ(*r.energyFullWh, 60.0);
    EXPECT_DOUBLE_EQ(*batteryPower(r), 6.6);
    EXPECT_FALSE(r.volts);
    EXPECT_FALSE(r.amps);

    // Power as each battery's own: |V × I| of one, the gauge's figure of the other.
    BatteryReading withCurrent = battery(S::Discharging, 10, 20, 50);
    withCurrent.volts = 12.0;
    withCurrent.amps = -0.5;
    withCurrent.celsius = 31.5;
    BatteryReading hotter = battery(S::Discharging, 10, 20, 50, 2.5);
    hotter.celsius = 33.0;
    r = combinedBattery({withCurrent, hotter}, std::nullopt);
    EXPECT_DOUBLE_EQ(*batteryPower(r), 8.5);
    EXPECT_DOUBLE_EQ(*r.celsius, 33.0);

    // A battery without its energy: the mean of the levels, rather than a level that leaves it out.
    r = combinedBattery({battery(S::Discharging, 10, 20, 50), battery(S::Full, std::nullopt, std::nullopt, 100)},
                        std::nullopt);
    EXPECT_DOUBLE_EQ(*r.percent, 75.0);
    EXPECT_FALSE(r.energyWh);
    // Neither tells power: none, rather than 0 W.
    EXPECT_FALSE(batteryPower(r));
    // An empty bay (a reading with nothing) leaves the level to the battery that is there.
    r = combinedBattery({battery(S::Discharging, 10, 20, 50, 4.0), BatteryReading{}}, std::nullopt);
    EXPECT_DOUBLE_EQ(*r.percent, 50.0);
    EXPECT_DOUBLE_EQ(*r.energyFullWh, 20.0);
    EXPECT_DOUBLE_EQ(*batteryPower(r), 4.0);
    EXPECT_EQ(r.state, S::Discharging);
    // Nothing known of either.
    r = combinedBattery({BatteryReading{}, BatteryReading{}}, std::nullopt);
    EXPECT_FALSE(r.percent);
    EXPECT_FALSE(r.pluggedIn);
    // One battery is read as it is.
    BatteryReading one = withCurrent;
    r = combinedBattery({one}, true);
    EXPECT_EQ(r.volts, one.volts);
    EXPECT_EQ(r.amps, one.amps);
    EXPECT_EQ(r.pluggedIn, one.pluggedIn);
}

// Charge in µAh becomes energy with the design voltage, else the present one, as UPower's
// tests expect of a charge-family battery (test_battery_charge: 10.5 Ah full and 7.875 Ah
// now at 12 V are 126 and 94.5 Wh; test_battery_capacity_and_charge: capacity 40 % of
// 126 Wh is 50.4 Wh).
TEST(CombinedBatteryTest, ChargeBecomesEnergy) {
    const struct {
        const char* name;
        PowerSupplyValues in;
        std::optional<double> energy, full;
    } cases[] = {
        {"charge at voltage_now",
         values({{"charge_full", 10500000}, {"charge_now", 7875000}, {"voltage_now", 12000000}}), 94.5, 126.0},
        {"capacity of the full charge",
         values({{"charge_full", 10500000}, {"capacity", 40}, {"voltage_now", 12000000}}), 50.4, 126.0},
        {"energy family as it is", values({{"energy_full", 60000000}, {"energy_now", 48000000}}), 48.0, 60.0},
        {"design full stands in", values({{"energy_full_design", 80000000}, {"energy_now", 20000000}}), 20.0, 80.0},
        {"no voltage: no energy", values({{"charge_full", 10500000}, {"charge_now", 7875000}}), std::nullopt,
         std::nullopt},
        {"zero voltage: no energy", values({{"charge_full", 10500000}, {"charge_now", 7875000}, {"voltage_now", 0}}),
         std::nullopt, std::nullopt},
        {"no now: no energy", values({{"energy_full", 60000000}}), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = batteryReadingFrom(c.in);
        expectSame("energy", r.energyWh, c.energy);
        expectSame("full", r.energyFullWh, c.full);
    }
    // The design voltage before the present one, which sags under load.
    PowerSupplyValues v = values({{"charge_full", 4000000}, {"charge_now", 1000000}, {"voltage_now", 10800000}});
    v.voltageMinDesign = 11100000;
    EXPECT_DOUBLE_EQ(*batteryReadingFrom(v).energyFullWh, 4.0 * 11.1);
    EXPECT_EQ(batteryStateFrom(std::string("Not charging")), BatteryState::NotCharging);
    EXPECT_EQ(batteryStateFrom(std::string("unknown")), BatteryState::Unknown);
    EXPECT_EQ(batteryStateFrom(std::nullopt), BatteryState::Unknown);
}

// Two-battery ThinkPads recorded by their owners (see each fixture's header), with the
// figures TLP or the power daemon printed on the same machine.
class TwoBatteryMachine : public BatteryMachine {
protected:
    void expectCombined(const std::string& machine, double percent, double watts, double charging = 0.0) {
        load(machine);
        auto source = std::make_unique<PowerSupplyBattery>();
        ASSERT_EQ(source->batteryCount(), 2u);
        ASSERT_EQ(source->discovery().found.size(), 2u);  // --sensors lists each
        EXPECT_EQ(source->discovery().found[0].path, "/sys/class/power_supply/BAT0");
        EXPECT_EQ(source->discovery().found[1].path, "/sys/class/power_supply/BAT1");
        auto reader = BatteryReader::create(std::move(source));
        const auto r = tick(*reader);
        EXPECT_NEAR(r.at("mac.battery"), percent, 1e-9);
        EXPECT_NEAR(r.at("mac.batteryPower"), watts, 1e-9);
        EXPECT_EQ(r.at("mac.charging"), charging);
        EXPECT_EQ(r.count("mac.batteryTemp"), 0u);
    }
};

// BAT1 discharging at 5.826 W beside BAT0 "Unknown" (held by its thresholds): TLP's
// "Charge total = 68.0 [%]", where BAT0 alone would say 86.4 % and 0 W.
TEST_F(TwoBatteryMachine, DischargingBesideUnknown) {
    const double percent = 27640000.0 * 100.0 / 40620000.0;
    EXPECT_NEAR(percent, 68.0, 0.05);
    expectCombined("thinkpad-x250-two-batteries", percent, 5.826);
}

// BAT0 discharging at 7.1 W beside BAT1 "Not charging": UPower's display device, 23.5 of
// 96.1 Wh (24 %), where BAT0 alone would say 94 %. UPower printed each figure to 0.1 Wh, so
// the 25.0 and 71.0 Wh transcribed add up to 96.0: within that rounding of its 96.1.
TEST_F(TwoBatteryMachine, DischargingBesideNotCharging) {
    const double percent = 23.5 * 100.0 / 96.0;
    EXPECT_NEAR(percent, 23.5 * 100.0 / 96.1, 0.05);
    EXPECT_NEAR(percent, 24.0, 0.5);
    expectCombined("thinkpad-t480-two-batteries", percent, 7.1);
}

// BAT1 charging at 2.2 W beside a dead BAT0 "Not charging", on AC: UPower's display device,
// 20.4 of 41.59 Wh (49 %), charging; BAT0 alone would say 0 % and 0 W.
TEST_F(TwoBatteryMachine, ChargingBesideDeadNotCharging) {
    const double percent = 20.4 * 100.0 / 41.59;
    EXPECT_NEAR(percent, 49.0, 0.5);
    expectCombined("thinkpad-t460s-two-batteries", percent, 2.2, 1.0);
}

// The rear battery pulled out of the running X250: the internal one alone is read, and the
// machine's level is no longer held down by a battery that is gone.
TEST_F(BatteryMachine, SecondBatteryPulledOut) {
    load("thinkpad-x250-two-batteries");
    auto reader = BatteryReader::create(std::make_unique<PowerSupplyBattery>());
    ASSERT_EQ(tick(*reader).count("mac.battery"), 1u);
    // First as ACPI shows a bay emptied: the folder stays, present 0, stale values beside it.
    const std::string bay =
        "/sys/devices/LNXSYSTM:00/LNXSYBUS:00/PNP0A08:00/device:00/PNP0C09:00/PNP0C0A:01/power_supply/BAT1";
    bed.set(bay, "present", "0\n");
    auto empty = tick(*reader);
    EXPECT_DOUBLE_EQ(empty.at("mac.battery"), 19840000.0 * 100.0 / 22970000.0);
    EXPECT_DOUBLE_EQ(empty.at("mac.batteryPower"), 0.0);
    bed.set(bay, "present", "1\n");
    EXPECT_NEAR(tick(*reader).at("mac.battery"), 27640000.0 * 100.0 / 40620000.0, 1e-9);
    // Then the device gone altogether.
    bed.remove(bay);
    const auto r = tick(*reader);
    EXPECT_DOUBLE_EQ(r.at("mac.battery"), 19840000.0 * 100.0 / 22970000.0);  // BAT0's own level
    EXPECT_DOUBLE_EQ(r.at("mac.batteryPower"), 0.0);
    EXPECT_EQ(r.at("mac.charging"), 0.0);
}

// An "Unknown" battery beside a "Full" one with no adapter to ask: the attributes of UPower's
// own display-device test (charge_full 10.5 Ah, capacity 40 %, 12 V), a mouse's battery beside
// them left out.
TEST(BatteryTreeTest, UnknownBesideFullWithoutAdapter) {
    testing::TempFolder tree;
    const auto write = [&](const std::string& supply, const std::string& name, const std::string& text) {
        const auto path = tree.path() / "sys/class/power_supply" / supply / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text << "\n";
    };
    for (const auto& [name, status] : {std::pair{"BAT0", "Unknown"}, std::pair{"BAT1", "Full"}}) {
        write(name, "type", "Battery");
        write(name, "status", status);
        write(name, "charge_full", "10500000");
        write(name, "charge_full_design", "11000000");
        write(name, "capacity", "40");
        write(name, "voltage_now", "12000000");
    }
    write("hidpp_battery_0", "type", "Battery");
    write("hidpp_battery_0", "scope", "Device");
    write("hidpp_battery_0", "capacity", "5");
    PowerSupplyBattery source(tree.path().string());
    ASSERT_EQ(source.batteryCount(), 2u);
    const auto r = source.read();
    EXPECT_DOUBLE_EQ(*r.percent, 40.0);
    EXPECT_DOUBLE_EQ(*r.energyFullWh, 252.0);
    EXPECT_EQ(r.state, BatteryState::Full);
    EXPECT_EQ(r.pluggedIn, true);
    EXPECT_EQ(
        source.discovery().notes.back(),
        "2 batteries read as one: level from the energy they hold over their full energy, power the sum of theirs");
}

// What each kind of gauge offers for the level, and what the source says it reads.
// Gauges such as twl4030_madc_battery give charge_now with only charge_full_design.
TEST(BatteryTreeTest, LevelFromWhatTheGaugeHas) {
    using Files = std::vector<std::pair<const char*, const char*>>;
    const struct {
        const char* gauge;
        Files files;
        const char* note;
        std::optional<double> percent;
    } cases[] = {
        {"design only",
         {{"charge_now", "1140000"}, {"charge_full_design", "1520000"}},
         "level from charge_now and charge_full_design: no charge_full",
         75.0},
        {"energy with design only",
         {{"energy_now", "9000000"}, {"energy_full_design", "36000000"}, {"capacity", "24"}},
         "level from energy_now and energy_full_design: no energy_full",
         25.0},
        {"full and design",
         {{"charge_now", "500"}, {"charge_full", "1000"}, {"charge_full_design", "2000"}},
         "level from charge_now and charge_full",
         50.0},
        {"now and capacity",
         {{"charge_now", "500"}, {"capacity", "61"}},
         "level from capacity: no charge_full or charge_full_design",
         61.0},
        {"now alone", {{"energy_now", "500"}}, "no level: no energy_full or energy_full_design", std::nullopt},
        {"capacity alone", {{"capacity", "88"}}, "level from capacity: no charge_now or energy_now", 88.0},
        {"nothing", {}, "no level: no charge_now or energy_now", std::nullopt},
    };
    for (const auto& c : cases) {
        testing::TempFolder tree;
        const auto write = [&](const std::string& name, const std::string& text) {
            const auto path = tree.path() / "sys/class/power_supply/battery" / name;
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path) << text << "\n";
        };
        write("type", "Battery");
        for (auto [name, text] : c.files) write(name, text);
        PowerSupplyBattery source(tree.path().string());
        EXPECT_EQ(source.discovery().notes.back(), c.note) << c.gauge;
        EXPECT_EQ(source.read().percent, c.percent) << c.gauge;
    }
}

// ---- recordings of real batteries' uevent files ----

// A power_supply folder under `root` from a uevent file: one attribute per POWER_SUPPLY_ line,
// as sysfs shows them (other lines left out); type Battery where the recording has no type
// line (older kernels).
void writeSupply(const std::filesystem::path& root, std::string_view uevent) {
    std::map<std::string, std::string> attributes = {{"type", "Battery"}};
    std::string name;
    constexpr std::string_view prefix = "POWER_SUPPLY_";
    while (!uevent.empty()) {
        const auto eol = uevent.find('\n');
        auto line = uevent.substr(0, eol);
        uevent = eol == std::string_view::npos ? std::string_view{} : uevent.substr(eol + 1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        const auto equals = line.find('=');
        if (line.substr(0, prefix.size()) != prefix || equals == std::string_view::npos) continue;
        std::string key(line.substr(prefix.size(), equals - prefix.size()));
        for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const std::string value(line.substr(equals + 1));
        if (key == "name") name = value;
        attributes[key] = value;
    }
    ASSERT_FALSE(name.empty());
    const auto folder = root / "sys/class/power_supply" / name;
    std::filesystem::create_directories(folder);
    for (const auto& [key, value] : attributes) std::ofstream(folder / key) << value << "\n";
}

// Recordings in tests/fixtures/uevents, each file's header naming where it was posted. The
// same ACPI pack in both families (after boot and after a resume); a bq27xxx gauge with
// capacity and temp, printing its current positive while discharging, with charge_full
// but no charge_now and energy_now but no energy_full.
TEST(RecordedBatteryTest, ReadingsFromRealGauges) {
    const struct {
        const char* name;
        const char* file;
        Readings readings;
    } cases[] = {
        {"ThinkPad after boot, charge family",
         "thinkpad-42t4899-charge.uevent",
         {{"mac.battery", 2970000.0 * 100.0 / 3132000.0}, {"mac.batteryPower", 16.162 * 0.469}, {"mac.charging", 0.0}}},
        {"ThinkPad after resume, energy family",
         "thinkpad-42t4899-energy.uevent",
         {{"mac.battery", 27770000.0 * 100.0 / 31320000.0}, {"mac.batteryPower", 7.746}, {"mac.charging", 0.0}}},
        {"BQ78Z100 discharging",
         "bq78z100-discharging.uevent",
         {{"mac.battery", 28.0},
          {"mac.batteryTemp", 25.9},
          {"mac.batteryPower", 3.405 * 0.004},
          {"mac.charging", 0.0}}},
        {"BQ78Z100 idle",
         "bq78z100-idle.uevent",
         {{"mac.battery", 28.0}, {"mac.batteryTemp", 26.0}, {"mac.batteryPower", 0.0}, {"mac.charging", 0.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder tree;
        std::ifstream in(kFixtures + "/uevents/" + c.file);
        ASSERT_TRUE(in) << c.file;
        const std::string uevent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        writeSupply(tree.path(), uevent);
        auto reader = BatteryReader::create(std::make_unique<PowerSupplyBattery>(tree.path().string()));
        const auto r = tick(*reader);
        ASSERT_EQ(r.size(), c.readings.size());
        for (const auto& [id, value] : c.readings) {
            ASSERT_EQ(r.count(id), 1u) << id;
            EXPECT_NEAR(r.at(id), value, 1e-9) << id;
        }
    }
}

TEST_F(BatteryMachine, BadValuesSkipOnlyTheirReading) {
    load("rog-strix-g17-amd");
    auto reader = BatteryReader::create(std::make_unique<PowerSupplyBattery>());
    struct Case {
        const char* attribute;
        const char* text;
        const char* silenced;
    };
    const Case cases[] = {
        {"voltage_now", "garbage\n", "mac.batteryPower"},
        {"voltage_now", "\n", "mac.batteryPower"},
        {"voltage_now", "12x\n", "mac.batteryPower"},
        {"voltage_now", "99999999999999999999999\n", "mac.batteryPower"},
    };
    for (const auto& c : cases) {
        bed.set(kAmdBattery, c.attribute, c.text);
        auto r = tick(*reader);
        EXPECT_EQ(r.count(c.silenced), 0u) << c.attribute << "=" << c.text;
        EXPECT_EQ(r.count("mac.battery"), 1u) << c.attribute << "=" << c.text;
        EXPECT_EQ(r.count("mac.charging"), 1u) << c.attribute << "=" << c.text;
    }
    bed.set(kAmdBattery, "voltage_now", "16524000\n");
    EXPECT_EQ(tick(*reader).count("mac.batteryPower"), 1u);

    // A file whose read fails (as -ENODEV from an ACPI battery mid-update): a folder in
    // its place fails every read() with EISDIR.
    const std::string current = bed.root() + kAmdBattery + "/current_now";
    std::filesystem::remove(current);
    std::filesystem::create_directory(current);
    auto failing = tick(*reader);
    EXPECT_EQ(failing.count("mac.batteryPower"), 0u);
    EXPECT_EQ(failing.count("mac.battery"), 1u);
    std::filesystem::remove(current);
    bed.set(kAmdBattery, "current_now", "1853000\n");
    EXPECT_EQ(tick(*reader).count("mac.batteryPower"), 1u);

    // Full unknown: the design capacity stands in, as ACPI's own percentage does.
    bed.set(kAmdBattery, "charge_full", "unknown\n");
    bed.set(kAmdBattery, "capacity", "\n");
    EXPECT_DOUBLE_EQ(tick(*reader).at("mac.battery"), 2816000.0 * 100.0 / 3735000.0);
    // Neither full value usable and no percentage: no level, the rest go on.
    bed.set(kAmdBattery, "charge_full_design", "\n");
    auto r = tick(*reader);
    EXPECT_EQ(r.count("mac.battery"), 0u);
    EXPECT_EQ(r.count("mac.batteryPower"), 1u);
}

TEST_F(BatteryMachine, BatteryRemovedWhileRunningAndPutBack) {
    load("thinkpad-t480");
    auto reader = BatteryReader::create(std::make_unique<PowerSupplyBattery>());
    ASSERT_EQ(tick(*reader).count("mac.battery"), 1u);

    bed.remove(kThinkPadBattery);
    bed.set(kThinkPadAC, "online", "1\n");
    // Only the adapter is left to read.
    EXPECT_EQ(tick(*reader), (Readings{{"mac.charging", 1.0}}));
    EXPECT_EQ(tick(*reader), (Readings{{"mac.charging", 1.0}}));

    ASSERT_TRUE(bed.addFile(kFixtures + "/thinkpad-t480/power_supply.umockdev", kThinkPadBattery));
    auto r = tick(*reader);
    EXPECT_EQ(r.count("mac.battery"), 1u);
    EXPECT_EQ(r.count("mac.batteryPower"), 1u);
}

}  // namespace
}  // namespace tonavirk
