// SPDX-License-Identifier: GPL-3.0-or-later
// The IIO light source on hand-made trees under a root folder: the layouts the testbeds
// do not show.
#include <gtest/gtest.h>

#include <fstream>

#include "linux/iio_light.h"
#include "support/temp_dir.h"

namespace tonavirk {
namespace {

namespace fs = std::filesystem;

class IioLightTreeTest : public TempDir {
protected:
    void write(const std::string& path, const std::string& text) {
        fs::create_directories((dir / path).parent_path());
        std::ofstream(dir / path, std::ios::trunc) << text;
    }
    // Each sensor's name and lux, as the source offers them.
    std::vector<std::pair<std::string, std::optional<double>>> sensors() {
        IioLight source(dir.string());
        std::vector<std::pair<std::string, std::optional<double>>> out;
        for (std::size_t i = 0; i < source.count(); ++i) out.emplace_back(source.name(i), source.lux(i));
        return out;
    }
};

TEST_F(IioLightTreeTest, PrefersLuxToRawAndSkipsSensorsThatDoNotRead) {
    // acpi-als keeps the same lux in _raw for old readers; a made-up _input shows which is used.
    write("sys/bus/iio/devices/iio:device0/name", "acpi-als\n");
    write("sys/bus/iio/devices/iio:device0/in_illuminance_input", "123.5\n");
    write("sys/bus/iio/devices/iio:device0/in_illuminance_raw", "999\n");
    // A light sensor whose value does not read when listed.
    write("sys/bus/iio/devices/iio:device1/name", "als\n");
    write("sys/bus/iio/devices/iio:device1/in_illuminance_raw", "\n");
    // Numbered channel with its own offset and scale.
    write("sys/bus/iio/devices/iio:device2/name", "vcnl4000\n");
    write("sys/bus/iio/devices/iio:device2/in_illuminance0_raw", "40\n");
    write("sys/bus/iio/devices/iio:device2/in_illuminance0_scale", "0.250000\n");
    write("sys/bus/iio/devices/iio:device2/in_illuminance0_offset", "4\n");
    // cros-ec's light sensor: its one scale shared by all channels, named plain `scale`.
    write("sys/bus/iio/devices/iio:device4/name", "cros-ec-light\n");
    write("sys/bus/iio/devices/iio:device4/in_illuminance_raw", "300\n");
    write("sys/bus/iio/devices/iio:device4/scale", "0.500000\n");
    // Intensity alone has no unit: not a light sensor.
    write("sys/bus/iio/devices/iio:device3/name", "tcs3472\n");
    write("sys/bus/iio/devices/iio:device3/in_intensity_clear_raw", "812\n");
    // No light at all.
    write("sys/bus/iio/devices/iio:device10/name", "accel_3d\n");
    write("sys/bus/iio/devices/iio:device10/in_accel_x_raw", "12\n");

    const std::vector<std::pair<std::string, std::optional<double>>> expected{
        {"acpi-als", 123.5}, {"vcnl4000", 11.0}, {"cros-ec-light", 150.0}};
    EXPECT_EQ(sensors(), expected);

    IioLight source(dir.string());
    EXPECT_EQ(source.discovery().notes,
              (std::vector<std::string>{
                  "iio:device0 (acpi-als): light from /sys/bus/iio/devices/iio:device0/in_illuminance_input",
                  "iio:device1 (als): /sys/bus/iio/devices/iio:device1/in_illuminance_raw does not read, left out",
                  "iio:device2 (vcnl4000): light from /sys/bus/iio/devices/iio:device2/in_illuminance0_raw with its "
                  "offset and scale",
                  "iio:device3 (tcs3472): no illuminance channel in lux, not a light sensor",
                  "iio:device4 (cros-ec-light): light from /sys/bus/iio/devices/iio:device4/in_illuminance_raw with "
                  "its offset and scale",
                  "iio:device10 (accel_3d): no illuminance channel in lux, not a light sensor"}));
}

TEST_F(IioLightTreeTest, ASensorNotFoundGivesNothing) {
    write("sys/bus/iio/devices/iio:device0/name", "als\n");
    write("sys/bus/iio/devices/iio:device0/in_illuminance_input", "80\n");
    IioLight source(dir.string());
    ASSERT_EQ(source.count(), 1u);
    EXPECT_EQ(source.lux(0), 80.0);
    EXPECT_EQ(source.lux(1), std::nullopt);
    EXPECT_EQ(source.name(1), "");
    EXPECT_EQ(source.valuePath(1), "");
}

TEST_F(IioLightTreeTest, NoFoldersNoSensorsAndSaysWhy) {
    IioLight source(dir.string());
    EXPECT_EQ(source.count(), 0u);
    EXPECT_EQ(source.discovery().absent, "no IIO devices in /sys/bus/iio/devices");
    write("sys/bus/iio/devices/iio:device0/name", "accel_3d\n");
    EXPECT_EQ(IioLight(dir.string()).discovery().absent,
              "none of the IIO devices in /sys/bus/iio/devices has an illuminance channel that reads");
}

}  // namespace
}  // namespace tonavirk
