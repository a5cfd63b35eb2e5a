// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "linux/power_supply_battery.h"
#include "linux/proc_net_wireless.h"
#include "readers/battery_reader.h"
#include "readers/wifi_reader.h"
#include "support/umockdev_testbed.h"

namespace tonavirk {
namespace {

using testing::Testbed;
using Readings = std::map<std::string, double>;

// Root of the per-machine fixture directories, supplied by the build. Machine names are appended
// after a "/".
const std::string kFixtures = TONAVIRK_FIXTURES;
// Sysfs path of the AC adapter in the ThinkPad power_supply fixture. The descriptor test
// overwrites its "online" attribute with an unparseable value.
const std::string kThinkPadAC =
    "/sys/devices/LNXSYSTM:00/LNXSYBUS:00/PNP0A08:00/device:00/PNP0C09:00/ACPI0003:00/power_supply/AC";
// The two header lines the kernel prints before any interface row. Cases prepend them, so the
// parser must skip them rather than read them as rows.
const char* kHeader =
    "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
    " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";

// Each case's text is a header plus zero or more rows, and each expected tuple is name, link,
// level, noise in row order. Values with and without the trailing dot must parse to the same
// integers. The name is what precedes the colon, with leading spaces dropped. A row that lacks the
// noise column or has a bad field is skipped without losing later rows: in garbageRowsSkipped only
// wlan2 survives five bad lines.
TEST(ParseWireless, RowsAsTheKernelPrintsThem) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::tuple<std::string, int, int, int>> rows;  // name, link, level, noise
    };
    const Case cases[] = {
        {"cfg80211Associated",
         std::string(kHeader) + " wlan0: 0000   58.  -52.  -256        0      0      0     12      7        0\n",
         {{"wlan0", 58, -52, -256}}},
        {"notAssociated",
         std::string(kHeader) + "wlp1s0: 0000    0     0     0        0      0      0      0      0        0\n",
         {{"wlp1s0", 0, 0, 0}}},
        {"longNameTouchesColon",
         std::string(kHeader) +
             "wlxc4e984a1b2c3: 0000   30.  -80.  -256        0      0      0      1      0        0\n",
         {{"wlxc4e984a1b2c3", 30, -80, -256}}},
        {"staleValuesWithoutDots",
         std::string(kHeader) + "  eth1: 0001   54   -61   -92        0      0      0      0      0        0\n",
         {{"eth1", 54, -61, -92}}},
        {"twoDevicesInOrder",
         std::string(kHeader) + "wlp3s0: 0000   54.  -61.  -92.       0      0      0      0      0        0\n"
                                " wlan1: 0000   30.  -80.  -256        0      0      0      1      0        0\n",
         {{"wlp3s0", 54, -61, -92}, {"wlan1", 30, -80, -256}}},
        {"headerOnly", kHeader, {}},
        {"empty", "", {}},
        {"noTrailingNewline",
         std::string(kHeader) + " wlan0: 0000   58.  -52.  -256        0",
         {{"wlan0", 58, -52, -256}}},
        {"garbageRowsSkipped",
         std::string(kHeader) + "wlan0: zz   58.  -52.  -256\n" + "wlan0: 0000   58.\n" + ": 0000 1 2 3\n" +
             "wlan0: 0000   5x.  -52.  -256\n" + "\x01\xff: \n" + " wlan2: 0000   40.  -70.  -256  0 0 0 0 0  0\n",
         {{"wlan2", 40, -70, -256}}},
    };
    // ASSERT_EQ on the count ends this case before a short result could be indexed with i beyond
    // its size.
    for (const auto& c : cases) {
        auto entries = parseWireless(c.text);
        ASSERT_EQ(entries.size(), c.rows.size()) << c.name;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].name, std::get<0>(c.rows[i])) << c.name;
            EXPECT_EQ(entries[i].link, std::get<1>(c.rows[i])) << c.name;
            EXPECT_EQ(entries[i].level, std::get<2>(c.rows[i])) << c.name;
            EXPECT_EQ(entries[i].noise, std::get<3>(c.rows[i])) << c.name;
        }
    }
}

// dBmOrNone returns dBm for -1 through -255 and 0 for "none". -256, zero, positive values and
// anything below -256 (here -300) all collapse to 0.
TEST(ParseWireless, LevelsAsDBm) {
    const std::pair<int, int> cases[] = {
        {-52, -52}, {-1, -1}, {-255, -255}, {-256, 0},  // the kernel's "invalid" mark
        {0, 0},                                         // no reading
        {58, 0},                                        // a driver's relative scale, not dBm
        {-300, 0},
    };
    for (auto [in, out] : cases) EXPECT_EQ(dBmOrNone(in), out) << in;
}

// Fixture that writes /proc/net/wireless into the umockdev testbed. Each test gets a fresh bed
// member.
class WiFiMachine : public ::testing::Test {
protected:
    // Copies machine/proc_net_wireless from the fixtures into the testbed's proc tree, so
    // ProcNetWireless reads it as if it came from the kernel.
    void load(const std::string& machine) {
        ASSERT_TRUE(Testbed::active());
        bed.writeFile("proc/net/wireless", Testbed::fixtureText(kFixtures + "/" + machine + "/proc_net_wireless"));
    }
    // Collects one tick's emissions into a map keyed by channel id. If an id were emitted twice,
    // the later value would win.
    Readings tick(WiFiReader& reader) {
        Readings out;
        reader.tick([&](const std::string& id, double v) { out[id] = v; });
        return out;
    }
    Testbed bed;
};

// Two channels are offered, but only mac.wifi is emitted because the noise column is -256, which
// maps to none. Each tick rereads the file, so later writes show up: -52, then -63, then nothing
// for the all-zero row, then -50.
TEST_F(WiFiMachine, ThinkPadIwlwifiSignalWithoutNoise) {
    load("thinkpad-t480");
    auto source = std::make_unique<ProcNetWireless>();
    EXPECT_EQ(source->interfaceName(), "wlan0");
    auto reader = WiFiReader::create(std::move(source));
    EXPECT_EQ(reader->channels().size(), 2u);
    EXPECT_EQ(tick(*reader), (Readings{{"mac.wifi", -52}}));

    // The signal moves; then the link drops (a zero row) and comes back.
    bed.writeFile(
        "proc/net/wireless",
        std::string(kHeader) + " wlan0: 0000   47.  -63.  -256        0      0      0     12      7        0\n");
    EXPECT_EQ(tick(*reader), (Readings{{"mac.wifi", -63}}));
    bed.writeFile(
        "proc/net/wireless",
        std::string(kHeader) + " wlan0: 0000    0     0     0        0      0      0     12      7        0\n");
    EXPECT_EQ(tick(*reader), Readings{});
    bed.writeFile(
        "proc/net/wireless",
        std::string(kHeader) + " wlan0: 0000   60.  -50.  -256        0      0      0     12      7        0\n");
    EXPECT_EQ(tick(*reader), (Readings{{"mac.wifi", -50}}));
}

// Channels come from the interface row being present, not from association. A zero row still
// yields two channels and no readings.
TEST_F(WiFiMachine, AmdNotAssociatedKeepsChannelsButEmitsNothing) {
    load("rog-strix-g17-amd");
    auto reader = WiFiReader::create(std::make_unique<ProcNetWireless>());
    EXPECT_EQ(reader->channels().size(), 2u);
    EXPECT_EQ(tick(*reader), Readings{});
}

// With a valid noise of -92, the second channel mac.wifiNoise is emitted next to the signal of
// -61.
TEST_F(WiFiMachine, MacBookFirstInterfaceWithNoise) {
    load("macbook-pro-intel");
    auto reader = WiFiReader::create(std::make_unique<ProcNetWireless>());
    EXPECT_EQ(tick(*reader), (Readings{{"mac.wifi", -61}, {"mac.wifiNoise", -92}}));
}

// A desktop fixture with no interface rows yields no channels and empty ticks.
TEST_F(WiFiMachine, DesktopWithoutWiFiOffersNothing) {
    load("desktop");
    auto reader = WiFiReader::create(std::make_unique<ProcNetWireless>());
    EXPECT_TRUE(reader->channels().empty());
    EXPECT_EQ(tick(*reader), Readings{});
}

TEST_F(WiFiMachine, NoWirelessFileAtAll) {
    // A kernel without wireless extensions has no /proc/net/wireless. The testbed's /proc
    // falls through to this machine's, which has none either (checked, not assumed).
    ASSERT_TRUE(Testbed::active());
    // The testbed's /proc falls through to the host's, so a host that has the file would feed real
    // data. The test skips instead of asserting on that.
    if (access("/proc/net/wireless", F_OK) == 0) GTEST_SKIP() << "this machine has /proc/net/wireless";
    auto reader = WiFiReader::create(std::make_unique<ProcNetWireless>());
    EXPECT_TRUE(reader->channels().empty());
}

// The reader stays bound to wlan0. A header-only file, a row for wlan1 only, a garbled wlan0 row
// and an empty file each give an empty tick. Restoring the fixture brings back -52, so failures do
// not disable the reader.
TEST_F(WiFiMachine, InterfaceGoneOrGarbledSkipsTheTick) {
    load("thinkpad-t480");
    auto reader = WiFiReader::create(std::make_unique<ProcNetWireless>());
    const std::string texts[] = {
        kHeader,                                                                  // interface removed
        std::string(kHeader) + " wlan1: 0000   58.  -40.  -256  0 0 0 0 0  0\n",  // another one only
        std::string(kHeader) + " wlan0: 0000   ??.  ???.  -256  0 0 0 0 0  0\n",  // garbled row
        "",
    };
    for (const auto& text : texts) {
        bed.writeFile("proc/net/wireless", text);
        EXPECT_EQ(tick(*reader), Readings{}) << text;
    }
    bed.writeFile("proc/net/wireless", Testbed::fixtureText(kFixtures + "/thinkpad-t480/proc_net_wireless"));
    EXPECT_EQ(tick(*reader), (Readings{{"mac.wifi", -52}}));
}

}  // namespace
}  // namespace tonavirk

namespace tonavirk {
namespace {

// Counts the entries of /proc/self/fd. The iterator's own descriptor is counted on every call, so
// two counts can be compared.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Both readers tick once before the baseline, so descriptors opened on first use are already in
// before. Then fifty ticks run: the wireless file goes empty at i == 10 and the AC "online" value
// becomes "x" at i == 20. An equal count afterwards means the failing and missing paths close
// whatever they open.
TEST(SourceDescriptors, TicksLeaveNoDescriptorsBehind) {
    testing::Testbed bed;
    ASSERT_TRUE(bed.addFile(kFixtures + "/thinkpad-t480/power_supply.umockdev"));
    bed.writeFile("proc/net/wireless", testing::Testbed::fixtureText(kFixtures + "/thinkpad-t480/proc_net_wireless"));
    auto battery = BatteryReader::create(std::make_unique<PowerSupplyBattery>());
    auto wifi = WiFiReader::create(std::make_unique<ProcNetWireless>());
    auto ignore = [](const std::string&, double) {};
    battery->tick(ignore);
    wifi->tick(ignore);
    const std::size_t before = openDescriptors();
    for (int i = 0; i < 50; ++i) {
        // Missing and failing files on the way: the interface gone, the adapter unreadable.
        if (i == 10) bed.writeFile("proc/net/wireless", "");
        if (i == 20) bed.set(kThinkPadAC, "online", "x\n");
        battery->tick(ignore);
        wifi->tick(ignore);
    }
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace tonavirk
