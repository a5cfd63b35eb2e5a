// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "linux/hid_descriptor.h"
#include "linux/hidraw_lid.h"
#include "linux/hwmon_temperatures.h"
#include "linux/iio_light.h"

namespace tonavirk {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Usages = std::vector<HidUsage>;

// The standard boot-protocol mouse and keyboard descriptors, as USB mice and
// keyboards still send them.
const Bytes kBootMouse = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19,
                          0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
                          0x95, 0x01, 0x75, 0x05, 0x81, 0x03, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15,
                          0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0};
const Bytes kBootKeyboard = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15,
                             0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08,
                             0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91,
                             0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00,
                             0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
// The lid angle sensor's interface: sensor page, device orientation, a 16-bit Feature
// field under report id 1 (Logical Maximum 360 as a 2-byte item).
const Bytes kLidSensor = {0x05, 0x20, 0x09, 0x8A, 0xA1, 0x01, 0x85, 0x01, 0x05, 0x20, 0x0A, 0x7F, 0x04,
                          0x15, 0x00, 0x26, 0x68, 0x01, 0x75, 0x10, 0x95, 0x01, 0xB1, 0x02, 0xC0};
// A vendor-page interface of the same device (Usage Page as a 2-byte item).
const Bytes kVendorInterface = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x3F, 0x15, 0x00, 0x26,
                                0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0xC0};

TEST(HidDescriptorTest, UsagesOfRealDescriptors) {
    const struct {
        const char* name;
        Bytes descriptor;
        Usages usages;
    } cases[] = {
        {"boot mouse", kBootMouse, {{1, 2}, {1, 1}, {1, 0x30}, {1, 0x31}}},
        {"boot keyboard (ranges are no usages)", kBootKeyboard, {{1, 6}}},
        {"lid sensor", kLidSensor, {{0x20, 0x8A}, {0x20, 0x047F}}},
        {"vendor interface", kVendorInterface, {{0xFF00, 1}, {0xFF00, 1}}},
        {"empty", {}, {}},
        {"usage before any page", {0x09, 0x8A}, {{0, 0x8A}}},
        {"4-byte usage carries its page",
         {0x05, 0x01, 0x0B, 0x8A, 0x00, 0x20, 0x00, 0x09, 0x02},
         {{0x20, 0x8A}, {1, 2}}},
        {"long item stepped over", {0xFE, 0x03, 0x10, 0x05, 0x20, 0x09, 0x05, 0x20, 0x09, 0x8A}, {{0x20, 0x8A}}},
        {"push and pop keep the page",
         {0x05, 0x01, 0xA4, 0x05, 0x20, 0x09, 0x8A, 0xB4, 0x09, 0x02},
         {{0x20, 0x8A}, {1, 2}}},
        {"zero-size usage", {0x05, 0x20, 0x08}, {{0x20, 0}}},
    };
    // ASSERT_TRUE returns from the test at the first descriptor that fails to parse, so the
    // EXPECT_EQ below never dereferences an empty optional.
    for (const auto& c : cases) {
        auto usages = descriptorUsages(c.descriptor);
        ASSERT_TRUE(usages) << c.name;
        EXPECT_EQ(*usages, c.usages) << c.name;
    }
}

// Every cut-off item or unbalanced Pop must make the whole parse fail rather than return the
// usages read so far; the last case checks that a sensor usage already seen is still not reported
// once a later item is cut off.
TEST(HidDescriptorTest, MalformedDescriptorsGiveNothing) {
    const struct {
        const char* name;
        Bytes descriptor;
    } cases[] = {
        {"short item cut off", {0x05, 0x20, 0x09}},
        {"4-byte item cut off", {0x05, 0x20, 0x0B, 0x8A, 0x00}},
        {"long item header cut off", {0xFE, 0x05}},
        {"long item data cut off", {0xFE, 0x05, 0x10, 0x01, 0x02}},
        {"pop without push", {0x05, 0x20, 0xB4, 0x09, 0x8A}},
        {"sensor usage after a cut", {0x05, 0x20, 0x09, 0x8A, 0x26, 0x68}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(descriptorUsages(c.descriptor), std::nullopt) << c.name;
        // descriptorHasUsage has to agree with descriptorUsages: a descriptor that does not parse
        // carries no usage at all, not even one read before the fault.
        EXPECT_FALSE(descriptorHasUsage(c.descriptor, {0x20, 0x8A})) << c.name;
    }
}

// A run of one hundred Push items must be refused as a whole, so the nesting the parser accepts is
// limited to fewer than a hundred levels.
TEST(HidDescriptorTest, DeepPushesAreRefused) {
    Bytes pushes(100, 0xA4);
    EXPECT_EQ(descriptorUsages(pushes), std::nullopt);
}

// The lid usage matches only on page and id together; of the four descriptors above, only the
// sensor interface carries it.
TEST(HidDescriptorTest, OnlyTheSensorInterfaceCarriesTheLidUsage) {
    const struct {
        const Bytes* descriptor;
        bool lid;
    } cases[] = {{&kLidSensor, true}, {&kVendorInterface, false}, {&kBootMouse, false}, {&kBootKeyboard, false}};
    for (const auto& c : cases) EXPECT_EQ(descriptorHasUsage(*c.descriptor, {0x20, 0x8A}), c.lid);
    // The usage id alone on another page is not the sensor.
    EXPECT_FALSE(descriptorHasUsage(Bytes{0x05, 0x01, 0x09, 0x8A}, {0x20, 0x8A}));
}

// HID_ID is expected only at the start of a line, as exactly three colon-separated hexadecimal
// fields (bus, vendor, product) in either letter case; a missing or extra field, a non-hex digit,
// a sign or a value wider than 32 bits gives no id.
TEST(HidIdTest, BusVendorProductFromUevent) {
    const struct {
        const char* uevent;
        std::optional<HidId> id;
    } cases[] = {
        {"DRIVER=hid-generic\nHID_ID=0003:000005AC:00008104\nHID_NAME=Apple Inc.\n", HidId{3, 0x05AC, 0x8104}},
        {"HID_ID=0018:000004F3:00003090", HidId{0x18, 0x04F3, 0x3090}},
        {"HID_ID=0003:000005ac:00008104\n", HidId{3, 0x05AC, 0x8104}},
        {"HID_NAME=x HID_ID=0003:000005AC:00008104\n", std::nullopt},  // not at a line start
        {"DRIVER=hid-generic\n", std::nullopt},
        {"", std::nullopt},
        {"HID_ID=0003:000005AC\n", std::nullopt},
        {"HID_ID=0003:000005AC:00008104:1\n", std::nullopt},
        {"HID_ID=0003:0000XYZ:00008104\n", std::nullopt},
        {"HID_ID=0003:-5AC:00008104\n", std::nullopt},
        {"HID_ID=0003:1000000000:00008104\n", std::nullopt},  // beyond 32 bits
    };
    for (const auto& c : cases) EXPECT_EQ(parseHidId(c.uevent), c.id) << c.uevent;
}

// Worked cases: (1000 + 10) × 0.5 = 505; a missing offset counts as 0 and a missing scale as 1, so
// 100 − 20 = 80; the offset is added before scaling, so raw 7, offset 3 and scale 2 give (7 + 3) ×
// 2 = 20 rather than 17.
TEST(IlluminanceTest, RawPlusOffsetTimesScale) {
    const struct {
        double raw;
        std::optional<double> offset, scale;
        double lux;
    } cases[] = {
        {1234, std::nullopt, 0.1, 123.4},   {2470, 0, 0.1, 247.0}, {1000, 10, 0.5, 505}, {100, -20, std::nullopt, 80},
        {0, std::nullopt, std::nullopt, 0}, {7, 3, 2, 20},  // not 7*2+3
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(illuminanceFromRaw(c.raw, c.offset, c.scale), c.lux) << c.raw;
}

// Raw plus offset, times the scale, is an angle in radians that is turned into degrees: (90 + 10)
// × 0.017453293 ≈ 1.74533 rad ≈ 100°. With no scale, the raw value itself is taken as radians, so
// π/2 gives 90°.
TEST(HingeTest, DegreesFromRadiansAfterOffsetAndScale) {
    const double radPerDegree = 0.017453293;  // the hinge driver's scale
    const struct {
        double raw;
        std::optional<double> offset, scale;
        double degrees;
    } cases[] = {
        {135, std::nullopt, radPerDegree, 135},
        {90, 10, radPerDegree, 100},
        {0, 0, radPerDegree, 0},
        {std::numbers::pi / 2, std::nullopt, std::nullopt, 90},
    };
    // The tolerance absorbs the rounding in the nine-decimal scale constant, which differs
    // slightly from π/180.
    for (const auto& c : cases) EXPECT_NEAR(hingeDegrees(c.raw, c.offset, c.scale), c.degrees, 1e-5) << c.raw;
}

// Hwmon text holds whole millidegrees: 37850 / 1000 = 37.85 °C and a trailing newline is allowed,
// but empty text, a unit after the number, a decimal point or a number too large to parse gives
// nothing.
TEST(MillidegreesTest, WholeNumbersOnly) {
    const struct {
        const char* text;
        std::optional<double> celsius;
    } cases[] = {
        {"54000\n", 54.0},           {"37850", 37.85},
        {"-5000\n", -5.0},           {"0\n", 0.0},
        {"", std::nullopt},          {"\n", std::nullopt},
        {"garbage\n", std::nullopt}, {"54000 C\n", std::nullopt},
        {"4.5\n", std::nullopt},     {"99999999999999999999999\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(celsiusFromMillidegrees(c.text), c.celsius) << c.text;
}

}  // namespace
}  // namespace tonavirk
