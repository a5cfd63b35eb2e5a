// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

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

struct MappingCase {
    const char* name;
    PowerSupplyValues in;
    std::optional<std::int64_t> current, maximum, voltage, instant, plain;
    std::optional<bool> external;
};

class PowerSupplyMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(PowerSupplyMapping, GivesTheBatteryProperties) {
    const auto& c = GetParam();
    auto p = batteryPropertiesFrom(c.in);
    EXPECT_EQ(p.currentCapacity, c.current);
    EXPECT_EQ(p.maxCapacity, c.maximum);
    EXPECT_EQ(p.voltage, c.voltage);
    EXPECT_EQ(p.instantAmperage, c.instant);
    EXPECT_EQ(p.amperage, c.plain);
    EXPECT_EQ(p.externalConnected, c.external);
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

INSTANTIATE_TEST_SUITE_P(
    Cases, PowerSupplyMapping,
    ::testing::Values(
        MappingCase{"chargeFamily", values({{"charge_now", 2816000}, {"charge_full", 3520000}, {"capacity", 80}}),
                    2816000, 3520000, none, none, none, none},
        MappingCase{"energyFamily", values({{"energy_now", 31640000}, {"energy_full", 48120000}}), 31640000, 48120000,
                    none, none, none, none},
        MappingCase{"capacityOnly", values({{"capacity", 65}}), 65, 100, none, none, none, none},
        // A full of 0 (a battery that lost its learned capacity) falls back to the percentage.
        MappingCase{"zeroFullFallsBack", values({{"charge_now", 2000}, {"charge_full", 0}, {"capacity", 40}}), 40, 100,
                    none, none, none, none},
        MappingCase{"nowWithoutFull", values({{"energy_now", 31640000}, {"capacity", 65}}), 65, 100, none, none, none,
                    none},
        MappingCase{"nowOnlyNoLevel", values({{"charge_now", 2000}}), none, none, none, none, none, none},
        // Fuel gauges that know only the design capacity.
        MappingCase{"chargeDesignStandsInForFull", values({{"charge_now", 1200000}, {"charge_full_design", 2400000}}),
                    1200000, 2400000, none, none, none, none},
        MappingCase{"energyDesignStandsInForFull",
                    values({{"energy_now", 20000000}, {"energy_full_design", 50000000}, {"capacity", 41}}), 20000000,
                    50000000, none, none, none, none},
        MappingCase{"fullWinsOverDesign",
                    values({{"charge_now", 1000}, {"charge_full", 2000}, {"charge_full_design", 4000}}), 1000, 2000,
                    none, none, none, none},
        MappingCase{"zeroDesignFallsBack", values({{"charge_now", 1000}, {"charge_full_design", 0}, {"capacity", 30}}),
                    30, 100, none, none, none, none},
        MappingCase{"unitsOfVoltageAndCurrent", values({{"voltage_now", 12204000}, {"current_now", 1853000}}), none,
                    none, 12204, 1853, none, none},
        // Most drivers print the magnitude; the status gives the direction.
        MappingCase{"dischargingMakesNegative",
                    values({{"voltage_now", 12000000}, {"current_now", 1500000}}, "Discharging"), none, none, 12000,
                    -1500, none, false},
        MappingCase{"dischargingAlreadyNegative",
                    values({{"voltage_now", 12000000}, {"current_now", -1500000}}, "Discharging"), none, none, 12000,
                    -1500, none, false},
        MappingCase{"chargingMakesPositive", values({{"voltage_now", 12000000}, {"current_now", -1500000}}, "Charging"),
                    none, none, 12000, 1500, none, true},
        MappingCase{"unknownKeepsPrintedSign", values({{"voltage_now", 12000000}, {"current_now", -700000}}, "Unknown"),
                    none, none, 12000, -700, none, none},
        // power_now ÷ voltage_now, in milliamperes, rounded.
        MappingCase{"powerOverVoltage", values({{"voltage_now", 12204000}, {"power_now", 8541000}}, "Discharging"),
                    none, none, 12204, none, -700, false},
        MappingCase{"powerWithZeroVoltage", values({{"voltage_now", 0}, {"power_now", 8541000}}), none, none, 0, none,
                    none, none},
        MappingCase{"currentWinsOverPower",
                    values({{"voltage_now", 12000000}, {"current_now", 1000000}, {"power_now", 99000000}}), none, none,
                    12000, 1000, none, none},
        MappingCase{"adapterOverridesStatus", values({}, "Discharging", true), none, none, none, none, none, true},
        MappingCase{"adapterOffline", values({}, "Full", false), none, none, none, none, none, false},
        MappingCase{"fullMeansPlugged", values({}, "Full"), none, none, none, none, none, true},
        MappingCase{"notChargingMeansPlugged", values({}, "Not charging"), none, none, none, none, none, true},
        MappingCase{"unknownStatusSaysNothing", values({}, "Unknown"), none, none, none, none, none, none}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PowerSupplyMappingTest, TemperatureTenthsBecomeHundredths) {
    EXPECT_EQ(batteryPropertiesFrom(values({{"temp", 312}})).temperature, 3120);
    EXPECT_EQ(batteryPropertiesFrom(values({{"temp", -53}})).temperature, -530);
    EXPECT_EQ(batteryPropertiesFrom(values({})).temperature, std::nullopt);
}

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
    // 8.541 W ÷ 12.204 V = 700 mA; 12.204 V × 0.700 A.
    EXPECT_NEAR(r.at("mac.batteryPower"), 12.204 * 0.700, 1e-9);
    EXPECT_EQ(r.at("mac.charging"), 0.0);

    // Plugged in: the adapter says so, whatever the battery's status still says.
    bed.set(kThinkPadAC, "online", "1\n");
    EXPECT_EQ(tick(*reader).at("mac.charging"), 1.0);
    bed.set(kThinkPadBattery, "energy_now", "48120000\n");
    EXPECT_DOUBLE_EQ(tick(*reader).at("mac.battery"), 100.0);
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

// What each kind of gauge offers for the level, and what the source says it reads.
// Gauges such as twl4030_madc_battery give charge_now with only charge_full_design.
TEST(BatteryTreeTest, LevelFromWhatTheGaugeHas) {
    using Files = std::vector<std::pair<const char*, const char*>>;
    const struct {
        const char* gauge;
        Files files;
        const char* note;
        std::optional<std::int64_t> current, maximum;
    } cases[] = {
        {"design only",
         {{"charge_now", "1140000"}, {"charge_full_design", "1520000"}},
         "level from charge_now and charge_full_design: no charge_full",
         1140000,
         1520000},
        {"energy with design only",
         {{"energy_now", "9000000"}, {"energy_full_design", "36000000"}, {"capacity", "24"}},
         "level from energy_now and energy_full_design: no energy_full",
         9000000,
         36000000},
        {"full and design",
         {{"charge_now", "500"}, {"charge_full", "1000"}, {"charge_full_design", "2000"}},
         "level from charge_now and charge_full",
         500,
         1000},
        {"now and capacity",
         {{"charge_now", "500"}, {"capacity", "61"}},
         "level from capacity: no charge_full or charge_full_design",
         61,
         100},
        {"now alone",
         {{"energy_now", "500"}},
         "no level: no energy_full or energy_full_design",
         std::nullopt,
         std::nullopt},
        {"capacity alone", {{"capacity", "88"}}, "level from capacity: no charge_now or energy_now", 88, 100},
        {"nothing", {}, "no level: no charge_now or energy_now", std::nullopt, std::nullopt},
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
        auto p = source.read();
        EXPECT_EQ(p.currentCapacity, c.current) << c.gauge;
        EXPECT_EQ(p.maxCapacity, c.maximum) << c.gauge;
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
