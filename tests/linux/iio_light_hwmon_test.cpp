// SPDX-License-Identifier: GPL-3.0-or-later
// The HID event source on hand-made trees under a root folder: the layouts the testbeds
// do not show.
#include <gtest/gtest.h>

#include <fstream>

#include "linux/iio_light_hwmon.h"
#include "support/temp_dir.h"

namespace tonavirk {
namespace {

namespace fs = std::filesystem;

// Fixture that writes sysfs-like trees under TempDir's dir. IioLightHwmon is given dir as its
// root, so "sys/bus/iio/devices/..." and "sys/class/hwmon/..." are the folders it scans for light
// and temperature.
class HIDEventTreeTest : public TempDir {
protected:
    // Parents are created first, so any nested path works in one call. trunc replaces earlier
    // text, and the temporary ofstream flushes and closes at the end of the statement, before a
    // source reads the file.
    void write(const std::string& path, const std::string& text) {
        fs::create_directories((dir / path).parent_path());
        std::ofstream(dir / path, std::ios::trunc) << text;
    }
    std::vector<std::pair<std::string, std::optional<double>>> services(std::int64_t usage, std::int64_t event) {
        IioLightHwmon source(dir.string());
        std::vector<std::pair<std::string, std::optional<double>>> out;
        // copyServices returns an optional: nullopt and an empty list are different answers, and
        // both are tested further down.
        auto list = source.copyServices(kVendorUsagePage, usage);
        if (!list) return out;
        for (auto s : *list) out.emplace_back(source.product(s).value_or("<none>"), source.copyEvent(s, event));
        return out;
    }
};

TEST_F(HIDEventTreeTest, LightPrefersLuxToRawAndSkipsSensorsThatDoNotRead) {
    // acpi-als keeps the same lux in _raw for old readers; a made-up _input shows which is used.
    write("sys/bus/iio/devices/iio:device0/name", "acpi-als\n");
    // This file wins over _raw: the expected 123.5 can only come from _input.
    write("sys/bus/iio/devices/iio:device0/in_illuminance_input", "123.5\n");
    write("sys/bus/iio/devices/iio:device0/in_illuminance_raw", "999\n");
    // A light sensor whose value does not read when listed.
    write("sys/bus/iio/devices/iio:device1/name", "als\n");
    // A blank value does not read, so this device is left out of the services entirely. A
    // temperature input that fails to read stays in its list instead.
    write("sys/bus/iio/devices/iio:device1/in_illuminance_raw", "\n");
    // Numbered channel with its own offset and scale.
    write("sys/bus/iio/devices/iio:device2/name", "vcnl4000\n");
    // Value is (raw + offset) × scale: (40 + 4) × 0.25 = 11.0, the vcnl4000 reading expected
    // below.
    write("sys/bus/iio/devices/iio:device2/in_illuminance0_raw", "40\n");
    write("sys/bus/iio/devices/iio:device2/in_illuminance0_scale", "0.250000\n");
    write("sys/bus/iio/devices/iio:device2/in_illuminance0_offset", "4\n");
    // Intensity alone has no unit: not a light service.
    write("sys/bus/iio/devices/iio:device3/name", "tcs3472\n");
    // Intensity has no unit in lux, so the device is not a light service.
    write("sys/bus/iio/devices/iio:device3/in_intensity_clear_raw", "812\n");
    // No light at all.
    write("sys/bus/iio/devices/iio:device10/name", "accel_3d\n");
    // The name iio:device10 shows natural order: its note comes after iio:device3.
    write("sys/bus/iio/devices/iio:device10/in_accel_x_raw", "12\n");

    // Only devices with a readable lux channel appear, in folder order.
    const std::vector<std::pair<std::string, std::optional<double>>> expected{{"acpi-als", 123.5}, {"vcnl4000", 11.0}};
    EXPECT_EQ(services(kLightUsage, kLightEvent), expected);

    IioLightHwmon source(dir.string());
    // Each device gets one note, found or not. The note names the file read, or why the device was
    // left out.
    EXPECT_EQ(source.lightDiscovery().notes,
              (std::vector<std::string>{
                  "iio:device0 (acpi-als): light from /sys/bus/iio/devices/iio:device0/in_illuminance_input",
                  "iio:device1 (als): /sys/bus/iio/devices/iio:device1/in_illuminance_raw does not read, left out",
                  "iio:device2 (vcnl4000): light from /sys/bus/iio/devices/iio:device2/in_illuminance0_raw with its "
                  "offset and scale",
                  "iio:device3 (tcs3472): no illuminance channel in lux, not a light sensor",
                  "iio:device10 (accel_3d): no illuminance channel in lux, not a light sensor"}));
}

TEST_F(HIDEventTreeTest, TemperatureInputsNamedByLabelElseChipInNaturalOrder) {
    write("sys/class/hwmon/hwmon0/name", "nct6798\n");
    write("sys/class/hwmon/hwmon0/temp10_input", "30000\n");
    write("sys/class/hwmon/hwmon0/temp2_input", "41000\n");
    write("sys/class/hwmon/hwmon0/temp2_label", "CPUTIN\n");
    write("sys/class/hwmon/hwmon0/temp1_input", "35000\n");
    write("sys/class/hwmon/hwmon0/temp1_label", "SYSTIN\n");
    write("sys/class/hwmon/hwmon0/temp1_max", "80000\n");
    write("sys/class/hwmon/hwmon0/temp_input", "1\n");
    write("sys/class/hwmon/hwmon0/tempx_input", "1\n");
    // Old drivers keep their attributes on the parent device.
    write("sys/class/hwmon/hwmon10/device/name", "w83627hf\n");
    // Old-driver layout under device/. The text does not parse, so the input is listed with no
    // reading.
    write("sys/class/hwmon/hwmon10/device/temp1_input", "-ENODATA\n");
    // A chip with no name: the input still counts, named by nothing.
    write("sys/class/hwmon/hwmon2/temp1_input", "28000\n");

    const std::vector<std::pair<std::string, std::optional<double>>> expected{
        {"SYSTIN", 35.0}, {"CPUTIN", 41.0}, {"nct6798", 30.0}, {"<none>", 28.0}, {"w83627hf", std::nullopt}};
    EXPECT_EQ(services(kTemperatureUsage, kTemperatureEvent), expected);
}

// The returned indexes pick inputs by chip and label. On k10temp, Tdie beats Tctl, and Tctl is
// taken only when there is no Tdie. A lone unlabelled k10temp input is taken. applesmc keeps
// indexes 1 to 3. Drive, wireless, ACPI and board chips yield nothing.
TEST(ProcessorInputsTest, PicksTheProcessorsInputsByDriverAndLabel) {
    using Picks = std::vector<std::size_t>;
    const struct {
        const char* chip;
        std::vector<std::string> labels;
        Picks picked;
    } cases[] = {
        {"coretemp", {"Package id 0", "Core 0", "Core 4"}, {0, 1, 2}},
        {"k10temp", {"Tctl", "Tdie", "Tccd1"}, {1}},
        {"k10temp", {"Tctl", "Tccd1", "Tccd2"}, {0}},
        {"k10temp", {""}, {0}},  // kernels before 4.19 label nothing
        {"zenpower", {"Tdie", "Tctl", "Tccd1"}, {0}},
        {"applesmc", {"TB0T", "TC0D", "TC0P", "TCXC", "TG0P", "Ts0P", "TC"}, {1, 2, 3}},
        {"nvme", {"Composite", "Sensor 1"}, {}},
        {"iwlwifi_1", {""}, {}},
        {"acpitz", {"", ""}, {}},
        {"nct6798", {"SYSTIN", "CPUTIN"}, {}},  // a board's own guess, not the processor's sensor
        {"", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(processorInputs(c.chip, c.labels), c.picked) << c.chip;

    // These zone types count as the processor's, including the upper-case CPU-thermal and
    // x86_pkg_temp.
    for (const char* zone : {"cpu0-thermal", "cpu-big0-thermal", "CPU-thermal", "soc_thermal", "soc-thermal",
                             "cpuss0-thermal", "x86_pkg_temp"}) {
        EXPECT_TRUE(isProcessorZone(zone)) << zone;
    }
    // Each of these is rejected, down to an empty type.
    for (const char* zone : {"acpitz", "gpu-thermal", "battery", "iwlwifi_1", "pch_skylake", "INT3400 Thermal", ""}) {
        EXPECT_FALSE(isProcessorZone(zone)) << zone;
    }
}

TEST_F(HIDEventTreeTest, ArmLaptopChipTemperatureFromItsCpuZonesAndNeverTheDrive) {
    // Device-tree thermal zones have no hwmon mirror; the drive and the battery gauge do.
    write("sys/class/thermal/thermal_zone0/type", "cpu0-thermal\n");
    // Read as thousandths of a degree: 48300 becomes 48.3.
    write("sys/class/thermal/thermal_zone0/temp", "48300\n");
    write("sys/class/thermal/thermal_zone1/type", "gpu-thermal\n");
    write("sys/class/thermal/thermal_zone1/temp", "60000\n");
    write("sys/class/thermal/thermal_zone2/type", "cpu4-thermal\n");
    write("sys/class/thermal/thermal_zone2/temp", "51200\n");
    write("sys/class/hwmon/hwmon0/name", "nvme\n");
    write("sys/class/hwmon/hwmon0/temp1_input", "70850\n");
    write("sys/class/hwmon/hwmon0/temp1_label", "Composite\n");
    write("sys/class/hwmon/hwmon1/name", "bq27542\n");
    write("sys/class/hwmon/hwmon1/temp1_input", "31000\n");

    // Processor zones exist, so the GPU zone, the drive and the battery gauge are all left out.
    const std::vector<std::pair<std::string, std::optional<double>>> expected{{"cpu0-thermal", 48.3},
                                                                              {"cpu4-thermal", 51.2}};
    EXPECT_EQ(services(kTemperatureUsage, kTemperatureEvent), expected);

    IioLightHwmon source(dir.string());
    // Temperature discovery is kept apart from lightDiscovery.
    const Discovery& d = source.temperatureDiscovery();
    EXPECT_EQ(d.absent, "");
    ASSERT_EQ(d.found.size(), 2u);
    // The reported path omits the test root.
    EXPECT_EQ(d.found[0].path, "/sys/class/thermal/thermal_zone0/temp");
    // hwmon notes precede thermal zone notes; the gpu zone gets none.
    EXPECT_EQ(d.notes, (std::vector<std::string>{
                           "hwmon0 (nvme): a drive's sensor, never read: each read sends the drive a command that "
                           "keeps it awake",
                           "hwmon1 (bq27542): not the processor, read only if the processor has no sensor",
                           "thermal_zone0 (cpu0-thermal): a processor thermal zone",
                           "thermal_zone2 (cpu4-thermal): a processor thermal zone"}));
}

TEST_F(HIDEventTreeTest, WithoutAProcessorSensorOtherInputsCountButDrivesNever) {
    write("sys/class/hwmon/hwmon0/name", "nvme\n");
    write("sys/class/hwmon/hwmon0/temp1_input", "45850\n");
    write("sys/class/hwmon/hwmon1/name", "drivetemp\n");
    write("sys/class/hwmon/hwmon1/temp1_input", "38000\n");
    write("sys/class/hwmon/hwmon2/name", "acpitz\n");
    write("sys/class/hwmon/hwmon2/temp1_input", "40000\n");
    {
        IioLightHwmon source(dir.string());
        // acpitz counts as a fallback (40000 gives 40.0), while the two drive chips still do not.
        const std::vector<std::pair<std::string, std::optional<double>>> expected{{"acpitz", 40.0}};
        EXPECT_EQ(services(kTemperatureUsage, kTemperatureEvent), expected);
        // The fallback reason is the last note.
        EXPECT_EQ(source.temperatureDiscovery().notes.back(),
                  "no processor sensor (coretemp, k10temp, zenpower, applesmc, CPU or SoC thermal zone): every "
                  "other hwmon input counts");
    }
    // Only drives remain. The source below is new because the one above scanned the old tree.
    fs::remove_all(dir / "sys/class/hwmon/hwmon2");
    IioLightHwmon source(dir.string());
    // A known page and usage with nothing found gives an empty list, not nullopt.
    EXPECT_EQ(source.copyServices(kVendorUsagePage, kTemperatureUsage), std::vector<HIDEventSource::Service>{});
    EXPECT_EQ(source.temperatureDiscovery().absent,
              "only drive sensors, which are never read, in /sys/class/hwmon; no CPU or SoC thermal zone");
}

TEST_F(HIDEventTreeTest, EachServiceAnswersItsOwnEventTypeOnly) {
    write("sys/class/hwmon/hwmon0/name", "coretemp\n");
    write("sys/class/hwmon/hwmon0/temp1_input", "50000\n");
    write("sys/bus/iio/devices/iio:device0/name", "als\n");
    write("sys/bus/iio/devices/iio:device0/in_illuminance_input", "80\n");
    IioLightHwmon source(dir.string());
    auto lights = source.copyServices(kVendorUsagePage, kLightUsage);
    auto temps = source.copyServices(kVendorUsagePage, kTemperatureUsage);
    ASSERT_TRUE(lights && temps);
    ASSERT_EQ(lights->size(), 1u);
    ASSERT_EQ(temps->size(), 1u);
    // The light service answers the light event only, and the temperature service answers the
    // temperature event only.
    EXPECT_EQ(source.copyEvent(lights->front(), kLightEvent), 80.0);
    EXPECT_EQ(source.copyEvent(lights->front(), kTemperatureEvent), std::nullopt);
    EXPECT_EQ(source.copyEvent(temps->front(), kTemperatureEvent), 50.0);
    EXPECT_EQ(source.copyEvent(temps->front(), kLightEvent), std::nullopt);
    // Service 99 gives nothing: no event and no product.
    EXPECT_EQ(source.copyEvent(99, kLightEvent), std::nullopt);
    EXPECT_EQ(source.product(99), std::nullopt);
    // A usage page other than kVendorUsagePage gives nullopt, unlike the empty list for a known
    // page with no services.
    EXPECT_EQ(source.copyServices(0xFF01, kLightUsage), std::nullopt);
}

TEST_F(HIDEventTreeTest, NoFoldersNoServicesAndSaysWhy) {
    IioLightHwmon source(dir.string());
    // An empty root still answers each known usage with an empty list.
    EXPECT_EQ(source.copyServices(kVendorUsagePage, kLightUsage), std::vector<HIDEventSource::Service>{});
    EXPECT_EQ(source.copyServices(kVendorUsagePage, kTemperatureUsage), std::vector<HIDEventSource::Service>{});
    // Each discovery says why it found nothing, naming the folder it scanned.
    EXPECT_EQ(source.lightDiscovery().absent, "no IIO devices in /sys/bus/iio/devices");
    EXPECT_EQ(source.temperatureDiscovery().absent,
              "no hwmon temperature inputs in /sys/class/hwmon and no CPU or SoC thermal zone");
}

}  // namespace
}  // namespace tonavirk
