// SPDX-License-Identifier: GPL-3.0-or-later
// `tonavirk --sensors` run as a program on fake machines (umockdev testbeds of
// tests/fixtures): the table a user reads to learn what was found and why a channel is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "support/umockdev_testbed.h"

namespace tonavirk {
namespace {

using testing::Testbed;

// Joins the fixtures root with a path relative to it, for example "desktop/hidraw.umockdev"
// becomes TONAVIRK_FIXTURES + "/desktop/hidraw.umockdev".
std::string fixture(const std::string& name) {
    return std::string(TONAVIRK_FIXTURES) + "/" + name;
}

// Holds what one run of the app printed and how it ended. status starts at -1 so that a run that
// never starts cannot pass the check for 0.
struct Output {
    std::string out;
    int status = -1;
};

// The app's own output; the testbed reaches it through the preload and UMOCKDEV_DIR it inherits.
Output runSensors() {
    // Left at -1 with empty output when the pipe cannot be opened.
    Output run;
    // A report that hangs fails the run instead of holding the test.
    FILE* pipe = ::popen((std::string("timeout 120 '") + TONAVIRK_APP + "' --sensors 2>/dev/null").c_str(), "r");
    if (!pipe) return run;
    // Reads stdout in chunks until end of file and appends exactly n bytes each time, so no
    // terminating NUL is needed. stderr is discarded by the command, so only the table is read.
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    // pclose returns the child's wait status, so 0 means the app exited with 0. When timeout kills
    // the app, timeout itself exits with 124 and the status is not 0.
    run.status = ::pclose(pipe);
    return run;
}

// A channel's row as its columns: id, name, first reading, source. Empty when it has none.
std::vector<std::string> row(const std::string& out, const std::string& id) {
    // Walks the output line by line and uses the first line that begins with the id.
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // The trailing space keeps "mac.battery" from matching the "mac.batteryTemp" row.
        if (!line.starts_with(id + " ")) continue;
        std::vector<std::string> columns;
        // Columns are split on runs of two or more spaces, so a single space inside a column stays
        // in that column. With submatch -1 the iterator yields the text between gaps, so "Package
        // id 0, Core 0" remains one field.
        static const std::regex gap("  +");
        for (std::sregex_token_iterator it(line.begin(), line.end(), gap, -1), end; it != end; ++it) {
            columns.push_back(*it);
        }
        return columns;
    }
    // No matching row gives an empty vector, which fails the four-column check below.
    return {};
}

// One row to check. An empty reading skips the reading column. source only has to appear somewhere
// inside the fourth column.
struct Expectation {
    const char* id;
    const char* reading;
    const char* source;  // a part of the source column
};

// Each case names a fixture machine, the umockdev files to load, the rows to check, and decision
// lines that must appear anywhere in the output.
TEST(SensorsCommandTest, TableOnEachMachine) {
    const struct {
        const char* machine;
        std::vector<const char*> files;
        std::vector<Expectation> rows;
        std::vector<const char*> decisions;
    } cases[] = {
        {"thinkpad-t480",
         {"hwmon.umockdev", "power_supply.umockdev"},
         {{"mac.chipTemp", "54.0 °C", "Package id 0, Core 0, Core 1, Core 2, Core 3 (coretemp)"},
          {"mac.battery", "65.8 %", "BAT0"},
          {"mac.batteryTemp", "no reading", "BAT0"},
          {"mac.wifi", "-52.0 dBm", "wlan0"},
          {"mac.lid", "absent", "no hidraw node of Apple's lid angle sensor (HID 05AC:8104)"},
          {"mac.light", "absent", "no IIO devices in /sys/bus/iio/devices"},
          {"mac.cpu", "", "/proc/stat"},
          {"mac.shake", "on demand", "tonavirk-motion through pkexec"},
          {"mac.fanSpeed", "2329.0 rpm", "thinkpad (thinkpad_hwmon)"}},
         {"chip temperature: hwmon2 (nvme): a drive's sensor, never read",
          "chip temperature: hwmon4 (coretemp): the processor's Package id 0, Core 0, Core 1, Core 2, Core 3",
          "battery: no temp attribute, so no battery temperature (ACPI batteries have none)",
          "chip temperature: Package id 0  /sys/class/hwmon/hwmon4/temp1_input  coretemp"}},
        {"desktop",
         {"hidraw.umockdev", "power_supply.umockdev"},
         {{"mac.battery", "absent", "only a Device-scope battery found at /sys/class/power_supply/hidpp_battery_0"},
          {"mac.charging", "absent", "only a Device-scope battery"},
          {"mac.chipTemp", "absent", "no hwmon temperature inputs in /sys/class/hwmon"},
          {"mac.wifi", "absent", "no wireless interface in /proc/net/wireless"},
          {"mac.fanSpeed", "absent", "no hwmon fan inputs in /sys/class/hwmon"}},
         {"lid angle: hidraw0 (046D:C31C): not the lid sensor"}},
        {"macbook-pro-intel",
         {"hwmon.umockdev", "hidraw.umockdev", "power_supply.umockdev"},
         {{"mac.lid", "", "Apple lid angle sensor 05AC:8104 (hidraw)"},
          {"mac.chipTemp", "61.0 °C",
           "TC0D, TC0E, TC0P, Package id 0, Core 0, Core 1, Core 2, Core 3 (applesmc, coretemp)"},
          {"mac.batteryTemp", "31.2 °C", "BAT0"},
          {"mac.fanSpeed", "2161.0 rpm", "Exhaust (applesmc)"}},
         {"fan: hwmon2 (applesmc): 1 fan",
          "lid angle: hidraw1 (05AC:8104): another interface of the device, no lid angle usage",
          "lid angle: Apple lid angle sensor 05AC:8104  /dev/hidraw2  hidraw",
          "chip temperature: hwmon2 (applesmc): the processor's TC0D, TC0E, TC0P (its other inputs left out)"}},
        {"hp-probook-440-g3", {"hwmon.umockdev"}, {{"mac.chipTemp", "45.0 °C", "(coretemp)"}}, {}},
        {"amd-laptop-k10temp",
         {"hwmon.umockdev"},
         {{"mac.chipTemp", "57.0 °C", "Tctl (k10temp)"}},
         {"chip temperature: hwmon5 (nvme): a drive's sensor, never read",
          "chip temperature: hwmon0 (iwlwifi_1): not the processor"}},
        {"rog-strix-g17-amd",
         {"power_supply.umockdev", "iio_motion.umockdev"},
         {{"mac.battery", "80.0 %", "BAT1"}, {"mac.shake", "on demand", "(accel_3d): accelerometer"}},
         {"battery: level from charge_now and charge_full"}},
        // Two batteries: both listed, read as one (68.0 % as TLP totals them).
        {"thinkpad-x250-two-batteries",
         {"power_supply.umockdev"},
         {{"mac.battery", "68.0 %", "BAT0, BAT1"}, {"mac.batteryPower", "5.8 W", "BAT0, BAT1"}},
         {"battery: BAT1 (Battery): another of the computer's batteries", "battery: BAT0  /sys/class/power_supply/BAT0",
          "battery: BAT1  /sys/class/power_supply/BAT1", "battery: 2 batteries read as one"}},
        {"chromebook-cros-ec",
         {"iio_motion.umockdev"},
         {{"mac.shake", "on demand", "iio:device1 (cros-ec-accel): accelerometer"}},
         {}},
        {"atom-tablet-axp288",
         {"power_supply.umockdev"},
         {{"mac.battery", "75.2 %", "axp288_fuel_gauge"}, {"mac.charging", "0.0", "axp288_fuel_gauge"}},
         {"battery: no Mains or USB supply: external power from the battery's status"}},
        {"yoga-2in1",
         {"iio.umockdev", "iio_motion.umockdev"},
         {{"mac.light", "247.0 lx", "als"}, {"mac.lid", "", "hinge"}, {"mac.roll", "on demand", "accelerometer"}},
         {"lid angle: iio:device4 (hinge): the lid angle from in_angl0_raw"}},
    };
    for (const auto& c : cases) {
        // Each machine is set up in its own Testbed object, created and destroyed within one pass
        // of the loop.
        Testbed machine;
        // Without the preload library no Testbed is active, and the whole test stops here.
        ASSERT_TRUE(Testbed::active()) << "run without umockdev's preload library";
        // The path is machine/file under the fixtures root, for example
        // "thinkpad-t480/hwmon.umockdev". The first file that fails to load ends the test.
        for (const char* f : c.files) ASSERT_TRUE(machine.addFile(fixture(std::string(c.machine) + "/" + f)));
        // Only thinkpad-t480 gets a real wireless table. Every other machine gets only the two
        // header lines, so it lists no interface, which gives the desktop row "no wireless
        // interface in /proc/net/wireless".
        machine.writeFile("proc/net/wireless",
                          std::string(c.machine) == "thinkpad-t480"
                              ? Testbed::fixtureText(fixture("thinkpad-t480/proc_net_wireless"))
                              : "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
                                " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n");
        // The app runs after every file is in place, since it reads the machine once at start.
        const Output run = runSensors();
        EXPECT_EQ(run.status, 0) << c.machine;
        for (const auto& e : c.rows) {
            const auto columns = row(run.out, e.id);
            // A missing or malformed row ends the test and prints the whole table.
            ASSERT_EQ(columns.size(), 4u) << c.machine << " " << e.id << "\n" << run.out;
            // An empty reading, as for mac.cpu or the lid rows, checks only the source.
            if (*e.reading) {
                EXPECT_EQ(columns[2], e.reading) << c.machine << " " << e.id;
            }
            // This is a substring match, so "(coretemp)" accepts any list of coretemp inputs.
            EXPECT_NE(columns[3].find(e.source), std::string::npos) << c.machine << " " << e.id << ": " << columns[3];
        }
        // Decision lines are searched for in the whole output, not inside one row.
        for (const char* d : c.decisions) {
            EXPECT_NE(run.out.find(d), std::string::npos) << c.machine << ": " << d << "\n" << run.out;
        }
    }
}

}  // namespace
}  // namespace tonavirk
