// The HID event source on hand-made trees under a root folder: the layouts the testbeds
// do not show.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "platform/linux_hid_event_source.h"

namespace tonavirk {
namespace {

namespace fs = std::filesystem;

// Builds a fake sysfs tree under the temporary dir and asks a LinuxHIDEventSource rooted there
// what it finds.
class HIDEventTreeTest : public TempDir {
protected:
    void write(const std::string& path, const std::string& text) {
        fs::create_directories((dir / path).parent_path());
        // Truncates, so a file written twice holds only the last text.
        std::ofstream(dir / path, std::ios::trunc) << text;
    }
    std::vector<std::pair<std::string, std::optional<double>>> services(std::int64_t usage, std::int64_t event) {
        LinuxHIDEventSource source(dir.string());
        std::vector<std::pair<std::string, std::optional<double>>> out;
        auto list = source.copyServices(kVendorUsagePage, usage);
        if (!list) return out;
        for (auto s : *list) out.emplace_back(source.product(s).value_or("<none>"), source.copyEvent(s, event));
        return out;
    }
};

TEST_F(HIDEventTreeTest, LightPrefersLuxToRawAndSkipsSensorsThatDoNotRead) {
    // acpi-als keeps the same lux in _raw for old readers; a made-up _input shows which is used.
    write("sys/bus/iio/devices/iio:device0/name", "acpi-als\n");
    write("sys/bus/iio/devices/iio:device0/in_illuminance_input", "123.5\n");
    write("sys/bus/iio/devices/iio:device0/in_illuminance_raw", "999\n");
    // A light sensor whose value does not read when listed.
    write("sys/bus/iio/devices/iio:device1/name", "als\n");
    // A blank value leaves this sensor out of the list entirely.
    write("sys/bus/iio/devices/iio:device1/in_illuminance_raw", "\n");
    // Numbered channel with its own offset and scale.
    write("sys/bus/iio/devices/iio:device2/name", "vcnl4000\n");
    write("sys/bus/iio/devices/iio:device2/in_illuminance0_raw", "40\n");
    write("sys/bus/iio/devices/iio:device2/in_illuminance0_scale", "0.250000\n");
    // The expected lux is (raw + offset) × scale: (40 + 4) × 0.25 = 11.
    write("sys/bus/iio/devices/iio:device2/in_illuminance0_offset", "4\n");
    // Intensity alone has no unit: not a light service.
    write("sys/bus/iio/devices/iio:device3/name", "tcs3472\n");
    write("sys/bus/iio/devices/iio:device3/in_intensity_clear_raw", "812\n");
    // No light at all.
    write("sys/bus/iio/devices/iio:device10/name", "accel_3d\n");
    write("sys/bus/iio/devices/iio:device10/in_accel_x_raw", "12\n");

    const std::vector<std::pair<std::string, std::optional<double>>> expected{{"acpi-als", 123.5},
                                                                             {"vcnl4000", 11.0}};
    EXPECT_EQ(services(kLightUsage, kLightEvent), expected);
}

// The expected order is natural: temp1 (SYSTIN), temp2 (CPUTIN), then temp10 named by the chip
// because it has no label, then hwmon2 before hwmon10. Values are millidegrees, so 35000 becomes
// 35.
TEST_F(HIDEventTreeTest, TemperatureInputsNamedByLabelElseChipInNaturalOrder) {
    write("sys/class/hwmon/hwmon0/name", "nct6798\n");
    write("sys/class/hwmon/hwmon0/temp10_input", "30000\n");
    write("sys/class/hwmon/hwmon0/temp2_input", "41000\n");
    write("sys/class/hwmon/hwmon0/temp2_label", "CPUTIN\n");
    write("sys/class/hwmon/hwmon0/temp1_input", "35000\n");
    write("sys/class/hwmon/hwmon0/temp1_label", "SYSTIN\n");
    // A _max attribute is not an input and adds no service.
    write("sys/class/hwmon/hwmon0/temp1_max", "80000\n");
    // Names without a numeric index are not listed.
    write("sys/class/hwmon/hwmon0/temp_input", "1\n");
    write("sys/class/hwmon/hwmon0/tempx_input", "1\n");
    // Old drivers keep their attributes on the parent device.
    write("sys/class/hwmon/hwmon10/device/name", "w83627hf\n");
    // A value that does not parse still lists the input, with no reading.
    write("sys/class/hwmon/hwmon10/device/temp1_input", "-ENODATA\n");
    // A chip with no name: the input still counts, named by nothing.
    write("sys/class/hwmon/hwmon2/temp1_input", "28000\n");

    const std::vector<std::pair<std::string, std::optional<double>>> expected{
        {"SYSTIN", 35.0}, {"CPUTIN", 41.0}, {"nct6798", 30.0}, {"<none>", 28.0}, {"w83627hf", std::nullopt}};
    EXPECT_EQ(services(kTemperatureUsage, kTemperatureEvent), expected);
}

// Each service answers only its own event; an unknown service id and a foreign usage page give
// nullopt.
TEST_F(HIDEventTreeTest, EachServiceAnswersItsOwnEventTypeOnly) {
    write("sys/class/hwmon/hwmon0/name", "coretemp\n");
    write("sys/class/hwmon/hwmon0/temp1_input", "50000\n");
    write("sys/bus/iio/devices/iio:device0/name", "als\n");
    write("sys/bus/iio/devices/iio:device0/in_illuminance_input", "80\n");
    LinuxHIDEventSource source(dir.string());
    auto lights = source.copyServices(kVendorUsagePage, kLightUsage);
    auto temps = source.copyServices(kVendorUsagePage, kTemperatureUsage);
    ASSERT_TRUE(lights && temps);
    ASSERT_EQ(lights->size(), 1u);
    ASSERT_EQ(temps->size(), 1u);
    EXPECT_EQ(source.copyEvent(lights->front(), kLightEvent), 80.0);
    EXPECT_EQ(source.copyEvent(lights->front(), kTemperatureEvent), std::nullopt);
    EXPECT_EQ(source.copyEvent(temps->front(), kTemperatureEvent), 50.0);
    EXPECT_EQ(source.copyEvent(temps->front(), kLightEvent), std::nullopt);
    EXPECT_EQ(source.copyEvent(99, kLightEvent), std::nullopt);
    EXPECT_EQ(source.product(99), std::nullopt);
    // A wrong usage page gives nullopt, not an empty list.
    EXPECT_EQ(source.copyServices(0xFF01, kLightUsage), std::nullopt);
}

TEST_F(HIDEventTreeTest, NoFoldersNoServices) {
    LinuxHIDEventSource source(dir.string());
    // With neither folder present, both usages give an empty list rather than nullopt.
    EXPECT_EQ(source.copyServices(kVendorUsagePage, kLightUsage), std::vector<HIDEventSource::Service>{});
    EXPECT_EQ(source.copyServices(kVendorUsagePage, kTemperatureUsage), std::vector<HIDEventSource::Service>{});
}

}  // namespace
}  // namespace tonavirk
