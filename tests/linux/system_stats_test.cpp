// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "linux/system_stats.h"

namespace tonavirk {
namespace {

// One /proc/stat case: a label for failure messages, the raw text, and the expected ticks, or
// nullopt where parsing must fail.
struct StatCase {
    const char* name;
    std::string text;
    std::optional<CpuTicks> expected;
};

// The expected values show how fields fold into CpuTicks{user, system, idle, nice}. system is
// system+irq+softirq+steal, idle is idle+iowait, and guest and guest_nice are dropped because user
// already holds them. For example, "cpu 100 5 30 800 20 3 4 2 50 7" gives user 100, system 39,
// idle 820, nice 5. Only a first line labelled "cpu" counts. It fails with fewer than four
// numbers, a non-digit, a minus sign, a value past 64 bits or an embedded NUL.
TEST(ParseProcStatTest, ReadsTheAggregateLine) {
    const StatCase cases[] = {
        // user nice system idle iowait irq softirq steal guest guest_nice
        {"full line", "cpu  100 5 30 800 20 3 4 2 50 7\ncpu0 1 2 3 4\n", CpuTicks{100, 30 + 3 + 4 + 2, 800 + 20, 5}},
        {"guest is already inside user", "cpu 10 0 0 10 0 0 0 0 999999 999999\n", CpuTicks{10, 0, 10, 0}},
        {"old kernel with four fields", "cpu 7 1 2 90\n", CpuTicks{7, 2, 90, 1}},
        {"no trailing newline", "cpu 1 2 3 4 5 6 7 8", CpuTicks{1, 3 + 6 + 7 + 8, 4 + 5, 2}},
        {"64-bit counters", "cpu 18446744073709551000 0 0 1\n", CpuTicks{18446744073709551000ull, 0, 1, 0}},
        {"tab separated", "cpu\t1\t2\t3\t4\n", CpuTicks{1, 3, 4, 2}},
        {"empty", "", std::nullopt},
        {"per-cpu line first", "cpu0 1 2 3 4\ncpu 1 2 3 4\n", std::nullopt},
        {"not the cpu line", "intr 1 2 3 4\n", std::nullopt},
        {"too few fields", "cpu 1 2 3\n", std::nullopt},
        {"garbage in a field", "cpu 1 2 x3 4\n", std::nullopt},
        {"negative count", "cpu 1 -2 3 4\n", std::nullopt},
        {"overflowing count", "cpu 99999999999999999999999 2 3 4\n", std::nullopt},
        {"binary noise", std::string("cpu 1 2\0 3 4\n", 13), std::nullopt},
    };
    // ASSERT on presence ends the test before a nullopt is dereferenced below; the four fields are
    // then compared one by one.
    for (const auto& c : cases) {
        auto got = parseProcStat(c.text);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->user, c.expected->user) << c.name;
        EXPECT_EQ(got->system, c.expected->system) << c.name;
        EXPECT_EQ(got->idle, c.expected->idle) << c.name;
        EXPECT_EQ(got->nice, c.expected->nice) << c.name;
    }
}

// Level is available divided by total, times 100. Without MemAvailable the parser sums MemFree,
// Buffers, Cached and SReclaimable: (100+50+200+50)/1000 gives 40%. The fallback needs MemFree,
// and any unparsable part fails it. Keys must match whole ("MemTotalX" is skipped), lines may come
// in any order, and "kB" is optional. A zero or missing total gives nullopt.
TEST(ParseMeminfoLevelTest, GivesAvailableMemoryInPercent) {
    const struct {
        const char* name;
        std::string text;
        std::optional<double> expected;
    } cases[] = {
        {"available", "MemTotal: 16000000 kB\nMemFree: 1 kB\nMemAvailable: 5600000 kB\n", 35.0},
        {"order does not matter", "MemAvailable: 500 kB\nMemTotal: 1000 kB\n", 50.0},
        {"fallback without MemAvailable",
         "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 200 kB\nSReclaimable: 50 kB\n", 40.0},
        {"fallback with only MemFree", "MemTotal: 1000 kB\nMemFree: 250 kB\n", 25.0},
        {"fallback needs MemFree", "MemTotal: 1000 kB\nCached: 200 kB\n", std::nullopt},
        {"fallback with a broken part", "MemTotal: 1000 kB\nMemFree: 100 kB\nCached: lots kB\n", std::nullopt},
        {"no MemTotal", "MemAvailable: 5 kB\n", std::nullopt},
        {"zero MemTotal", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", std::nullopt},
        {"garbage MemTotal", "MemTotal: many kB\nMemAvailable: 5 kB\n", std::nullopt},
        {"similar keys are not taken", "MemTotalX: 9 kB\nMemTotal: 200 kB\nMemAvailableY: 1 kB\nMemAvailable: 50 kB\n",
         25.0},
        {"empty", "", std::nullopt},
        {"no unit", "MemTotal: 400\nMemAvailable: 100\n", 25.0},
    };
    for (const auto& c : cases) {
        auto got = parseMeminfoLevel(c.text);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got) {
            // EXPECT_DOUBLE_EQ allows a few ULPs, since 5600000/16000000*100 need not come out
            // exactly 35.0 in floating point.
            EXPECT_DOUBLE_EQ(*got, *c.expected) << c.name;
        }
    }
}

// The cases give these rules, in millidegrees. At or above the hot trip, or within 5000 below
// critical, the state is critical. At or above the lowest passive trip it is serious. Within 10000
// below that passive trip it is fair, and anything else is nominal. Active trips never raise the
// state, and trips at or below zero are ignored. With passive at 85000, 75000 is fair and 74999 is
// nominal.
TEST(ThermalStateTest, ZoneTemperatureAgainstItsTrips) {
    using S = ThermalState;
    const std::vector<ThermalTrip> full = {
        {"critical", 105000}, {"hot", 100000}, {"passive", 85000}, {"active", 60000}};
    const struct {
        std::int64_t temp;
        std::vector<ThermalTrip> trips;
        S expected;
    } cases[] = {
        {50000, full, S::nominal},
        {74999, full, S::nominal},
        {75000, full, S::fair},  // 10 degrees below passive
        {84999, full, S::fair},
        {85000, full, S::serious},  // at the passive trip
        {99999, full, S::serious},
        {100000, full, S::critical},  // at the hot trip
        {120000, full, S::critical},
        {70000, {{"active", 60000}}, S::nominal},  // fans alone say nothing
        {99999, {{"critical", 105000}}, S::nominal},
        {100000, {{"critical", 105000}}, S::critical},                  // 5 degrees below critical
        {95000, {{"passive", 90000}, {"passive", 80000}}, S::serious},  // the lowest passive counts
        {20000, {{"passive", -32768000}}, S::nominal},                  // bogus trips are ignored
        {89000, {{"passive", 0}, {"hot", 0}, {"critical", 0}}, S::nominal},
        {89000, {}, S::nominal},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zoneState(ThermalZone{c.temp, c.trips}), c.expected) << c.temp;
    }
}

// The overall state is the worst zone's, and no zones is nominal. Here 90000 against passive 85000
// is serious, which outranks the nominal zone and the fair one at 80000.
TEST(ThermalStateTest, TheWorstZoneWins) {
    using S = ThermalState;
    EXPECT_EQ(thermalState({}), S::nominal);
    EXPECT_EQ(thermalState({ThermalZone{90000, {{"passive", 85000}}}, ThermalZone{40000, {{"critical", 100000}}},
                            ThermalZone{80000, {{"passive", 85000}}}}),
              S::serious);
    EXPECT_EQ(thermalState({ThermalZone{101000, {{"critical", 105000}}}, ThermalZone{90000, {{"passive", 85000}}}}),
              S::critical);
}

}  // namespace
}  // namespace tonavirk
