// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/thermal_zones.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fixture_machine.h"

namespace tonavirk {
namespace {

using testing::FixtureMachine;

// Sorting by temperature makes the checks independent of the order zones were found in. The zone
// at 88000 has four trips, the third a passive trip at 85000.
TEST(LinuxThermalZonesTest, ReadsTheZonesOfALaptop) {
    FixtureMachine m("laptop");
    auto zones = LinuxThermalZones(m.root.string()).zones();
    // The iwlwifi zone does not read and is left out; the others keep every readable trip.
    ASSERT_EQ(zones.size(), 4u);
    std::sort(zones.begin(), zones.end(), [](auto& a, auto& b) { return a.temp < b.temp; });
    EXPECT_EQ(zones[0].temp, 20000);
    EXPECT_EQ(zones[2].temp, 88000);
    ASSERT_EQ(zones[2].trips.size(), 4u);
    EXPECT_EQ(zones[2].trips[2].type, "passive");
    EXPECT_EQ(zones[2].trips[2].temp, 85000);
    EXPECT_EQ(zones[3].trips.size(), 2u);
}

// Only thermal_zone folders are found, with 2 ordered before 10. Trips are scanned from
// trip_point_0 and stop at the first missing type, so trip_point_4 is never reached once
// trip_point_3 is absent. Trip 1 has a type but its temperature does not parse, so it is dropped
// and the passive trip lands at index 1.
TEST(LinuxThermalZonesTest, FindingListsZonesInNaturalOrderWithTheirReadableTrips) {
    FixtureMachine m;
    const std::string base = "sys/class/thermal/";
    m.write(base + "thermal_zone10/temp", "1\n");
    m.write(base + "thermal_zone2/temp", "2\n");
    m.write(base + "cooling_device0/type", "Processor\n");
    // Trips end at the first missing type; a trip whose temperature does not read is left out.
    m.write(base + "thermal_zone2/trip_point_0_type", "critical\n");
    m.write(base + "thermal_zone2/trip_point_0_temp", "105000\n");
    m.write(base + "thermal_zone2/trip_point_1_type", "hot\n");
    m.write(base + "thermal_zone2/trip_point_1_temp", "not a number\n");
    m.write(base + "thermal_zone2/trip_point_2_type", "passive\n");
    m.write(base + "thermal_zone2/trip_point_2_temp", "90000\n");
    m.write(base + "thermal_zone2/trip_point_4_type", "active\n");
    m.write(base + "thermal_zone2/trip_point_4_temp", "60000\n");

    const auto root = m.root.string();
    // findThermalZones takes the thermal class folder itself, not the root; each tempPath is that
    // folder, the zone name and "temp".
    auto found = findThermalZones(root + "/sys/class/thermal");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].tempPath, root + "/sys/class/thermal/thermal_zone2/temp");
    EXPECT_EQ(found[1].tempPath, root + "/sys/class/thermal/thermal_zone10/temp");
    ASSERT_EQ(found[0].trips.size(), 2u);
    EXPECT_EQ(found[0].trips[0].type, "critical");
    EXPECT_EQ(found[0].trips[1].type, "passive");
    EXPECT_EQ(found[0].trips[1].temp, 90000);
    EXPECT_TRUE(found[1].trips.empty());

    // A missing class folder yields an empty list rather than an error.
    EXPECT_TRUE(findThermalZones(root + "/sys/class/missing").empty());
}

// One LinuxThermalZones object rereads the temperature on each zones() and state() call. 95000
// passes the passive trip at 90000 and becomes serious. An empty reading drops the zone, and with
// no zones the state is nominal. Once it reads again, 85000 is within 10000 below passive, so the
// state is fair.
TEST(LinuxThermalZonesTest, KeptZonesFollowTheTemperatureAndDropAZoneThatStopsReading) {
    FixtureMachine m;
    m.write("sys/class/thermal/thermal_zone0/temp", "40000\n");
    m.write("sys/class/thermal/thermal_zone0/trip_point_0_type", "passive\n");
    m.write("sys/class/thermal/thermal_zone0/trip_point_0_temp", "90000\n");
    LinuxThermalZones zones(m.root.string());
    const struct {
        const char* temp;
        std::size_t readable;
        ThermalState state;
    } steps[] = {
        {"40000\n", 1, ThermalState::nominal},
        {"95000\n", 1, ThermalState::serious},
        {"\n", 0, ThermalState::nominal},
        {"85000\n", 1, ThermalState::fair},
    };
    for (const auto& s : steps) {
        m.write("sys/class/thermal/thermal_zone0/temp", s.temp);
        EXPECT_EQ(zones.zones().size(), s.readable) << s.temp;
        EXPECT_EQ(zones.state(), s.state) << s.temp;
    }
}

}  // namespace
}  // namespace tonavirk
