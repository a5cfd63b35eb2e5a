// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "linux/system_root.h"

namespace tonavirk {

// One motion sensor under /sys/bus/iio/devices, found without privileges: the device
// folders, their names and channel attributes are readable by every user.
struct MotionSensorFound {
    std::string device;  // "iio:device0"
    std::string name;    // the driver's `name`, "" when it has none
    bool accelerometer = false;
    bool gyroscope = false;
};

// The accelerometers and gyroscopes the motion tool would find, by the same channel rules
// (in_accel_* / in_anglvel_* axes, raw or buffered), in device order.
std::vector<MotionSensorFound> findMotionSensors(const SystemRoot& root = {});

// Why motion cannot be played here, in words for the user; nothing when there is a sensor.
std::optional<std::string> missingMotionSensor(const SystemRoot& root = {});

}  // namespace tonavirk
