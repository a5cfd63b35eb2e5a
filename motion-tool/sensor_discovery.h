// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Finding the machine's accelerometer and gyroscope under /sys/bus/iio/devices and how to
// read them: which device, the scale, offset and mount matrix of each. Nothing is written.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "motion-tool/iio_format.h"
#include "motion-tool/motion_sample.h"

namespace tonavirk::motiontool {

inline constexpr std::string_view kIioDevices = "/sys/bus/iio/devices/";

// One sensor of a device: in_<prefix>_{x,y,z}, and the arithmetic that turns its raw
// values into the units of a MotionSample.
struct SensorSetup {
    SensorKind kind = SensorKind::Accelerometer;
    std::string prefix;  // "accel" or "anglvel"
    std::array<double, 3> scale{1, 1, 1};
    std::array<double, 3> offset{0, 0, 0};
    Matrix matrix = kIdentity;
    double toOutput = 1;  // SI unit to g or degrees per second
};

struct FoundDevice {
    std::string folder;  // the real /sys/devices/... folder
    std::string node;    // /dev/iio:deviceN
    std::vector<SensorSetup> sensors;
};

// The motion sensors of this machine, found but not touched: at most one accelerometer and
// one gyroscope, one entry per device (a device may carry both).
std::vector<FoundDevice> findMotionDevices();

// Whether /sys/bus/iio/devices has a trigger named `name`.
bool hasTrigger(std::string_view name);

// The mount matrix to use: udev's ACCEL_MOUNT_MATRIX (hwdb corrections) before the
// driver's attributes, given in the order to try; the first that parses, else identity.
Matrix chooseMountMatrix(const std::optional<std::string>& udevProperty,
                         const std::vector<std::optional<std::string>>& attributes);

}  // namespace tonavirk::motiontool
