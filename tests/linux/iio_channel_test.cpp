// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/iio_channel.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tonavirk::iio {
namespace {

// Attribute names as Documentation/ABI/testing/sysfs-bus-iio lists them (in_accel_x_raw,
// in_accel_scale, in_accel_x_offset, in_anglvel_scale, in_illuminance_input,
// in_illuminanceY_raw, in_voltage-voltage_scale, ...) and as the IIO core names an info
// shared by direction (in_scale) or by every channel (scale, as cros-ec's sensors give it).
struct Case {
    const char* device;
    std::set<std::string> attributes;
    const char* channel;
    const char* value;  // nullptr: no such channel
    bool raw;
    const char* scale;
    const char* offset;
};

const Case kCases[] = {
    // Shared by type: most accelerometers (bmc150, st_accel) and gyroscopes.
    {"accel, scale per type",
     {"in_accel_x_raw", "in_accel_y_raw", "in_accel_scale"},
     "in_accel_x",
     "in_accel_x_raw",
     true,
     "in_accel_scale",
     ""},
    {"gyroscope, scale per type",
     {"in_anglvel_z_raw", "in_anglvel_scale"},
     "in_anglvel_z",
     "in_anglvel_z_raw",
     true,
     "in_anglvel_scale",
     ""},
    // Per channel wins over per type (HID sensor hubs give both).
    {"accel, per channel beside per type",
     {"in_accel_x_raw", "in_accel_x_scale", "in_accel_scale", "in_accel_x_offset", "in_accel_offset"},
     "in_accel_x",
     "in_accel_x_raw",
     true,
     "in_accel_x_scale",
     "in_accel_x_offset"},
    {"accel, offset per type only",
     {"in_accel_y_raw", "in_accel_y_scale", "in_accel_offset"},
     "in_accel_y",
     "in_accel_y_raw",
     true,
     "in_accel_y_scale",
     "in_accel_offset"},
    // Shared by every channel of the device: cros-ec's accelerometers and gyroscopes.
    {"cros-ec accel, scale shared by all",
     {"in_accel_x_raw", "in_accel_y_raw", "in_accel_z_raw", "scale", "sampling_frequency", "location"},
     "in_accel_z",
     "in_accel_z_raw",
     true,
     "scale",
     ""},
    {"cros-ec gyroscope, scale shared by all",
     {"in_anglvel_x_raw", "scale"},
     "in_anglvel_x",
     "in_anglvel_x_raw",
     true,
     "scale",
     ""},
    // Shared by direction (HID sensor hubs of some kernels).
    {"shared by direction",
     {"in_accel_x_raw", "in_scale", "in_offset"},
     "in_accel_x",
     "in_accel_x_raw",
     true,
     "in_scale",
     "in_offset"},
    // Per type beats per direction beats all.
    {"every level at once",
     {"in_accel_x_raw", "in_accel_scale", "in_scale", "scale"},
     "in_accel_x",
     "in_accel_x_raw",
     true,
     "in_accel_scale",
     ""},
    // Another type's scale is not this channel's.
    {"other type's scale left alone",
     {"in_accel_x_raw", "in_anglvel_scale", "in_temp_offset"},
     "in_accel_x",
     "in_accel_x_raw",
     true,
     "",
     ""},
    // Light: processed lux takes no scale; indexed raw channels share the type's.
    {"light in lux",
     {"in_illuminance_input", "in_illuminance_raw", "in_illuminance_scale"},
     "in_illuminance",
     "in_illuminance_input",
     false,
     "",
     ""},
    {"indexed light in lux", {"in_illuminance0_input"}, "in_illuminance0", "in_illuminance0_input", false, "", ""},
    {"indexed raw light, scale and offset per type",
     {"in_illuminance0_raw", "in_illuminance_scale", "in_illuminance_offset"},
     "in_illuminance0",
     "in_illuminance0_raw",
     true,
     "in_illuminance_scale",
     "in_illuminance_offset"},
    {"indexed raw light, scale per channel",
     {"in_illuminance0_raw", "in_illuminance0_scale", "in_illuminance_scale"},
     "in_illuminance0",
     "in_illuminance0_raw",
     true,
     "in_illuminance0_scale",
     ""},
    {"cros-ec light, scale shared by all",
     {"in_illuminance_raw", "scale"},
     "in_illuminance",
     "in_illuminance_raw",
     true,
     "scale",
     ""},
    // Differential channels share by their pair of types.
    {"differential voltage",
     {"in_voltage0-voltage1_raw", "in_voltage-voltage_scale"},
     "in_voltage0-voltage1",
     "in_voltage0-voltage1_raw",
     true,
     "in_voltage-voltage_scale",
     ""},
    // Modifiers with an underscore of their own (in_temp_ambient).
    {"modifier with an underscore",
     {"in_temp_ambient_raw", "in_temp_scale", "in_temp_offset"},
     "in_temp_ambient",
     "in_temp_ambient_raw",
     true,
     "in_temp_scale",
     "in_temp_offset"},
    // Nothing to read.
    {"scale without a value", {"in_accel_scale", "scale"}, "in_accel_x", nullptr, false, "", ""},
    {"empty folder", {}, "in_illuminance", nullptr, false, "", ""},
};

TEST(IioChannelTest, NamesByTheKernelsSharingRules) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.device);
        const auto files =
            channelFiles(c.channel, [&](const std::string& name) { return c.attributes.count(name) > 0; });
        if (!c.value) {
            EXPECT_FALSE(files);
            continue;
        }
        ASSERT_TRUE(files);
        EXPECT_EQ(files->value, c.value);
        EXPECT_EQ(files->raw, c.raw);
        EXPECT_EQ(files->scale, c.scale);
        EXPECT_EQ(files->offset, c.offset);
    }
}

TEST(IioChannelTest, SharedNamesMostSpecificFirst) {
    EXPECT_EQ(sharedNames("in_accel_x", "scale"),
              (std::vector<std::string>{"in_accel_x_scale", "in_accel_scale", "in_scale", "scale"}));
    EXPECT_EQ(sharedNames("in_illuminance", "offset"),
              (std::vector<std::string>{"in_illuminance_offset", "in_offset", "offset"}));
    EXPECT_EQ(sharedNames("in_illuminance1", "scale"),
              (std::vector<std::string>{"in_illuminance1_scale", "in_illuminance_scale", "in_scale", "scale"}));
    EXPECT_EQ(sharedNames("", "scale"), (std::vector<std::string>{"scale"}));
}

// ABI: value = (raw + offset) × scale.
TEST(IioChannelTest, ScaledValue) {
    EXPECT_DOUBLE_EQ(scaled(1000, std::nullopt, std::nullopt), 1000.0);
    EXPECT_DOUBLE_EQ(scaled(16384, std::nullopt, 0.000598550), 16384 * 0.000598550);
    EXPECT_DOUBLE_EQ(scaled(100, -20.0, 0.5), 40.0);
    EXPECT_DOUBLE_EQ(scaled(-3, 3.0, 7.0), 0.0);
}

}  // namespace
}  // namespace tonavirk::iio
