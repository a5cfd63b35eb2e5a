// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One reading of one motion sensor as the tool holds it: the accelerometer in multiples
// of standard gravity, the gyroscope in degrees per second, turned to the machine's axes.

#include <functional>

namespace tonavirk::motiontool {

enum class SensorKind { Accelerometer, Gyroscope };

struct MotionSample {
    SensorKind sensor = SensorKind::Accelerometer;
    double x = 0, y = 0, z = 0;
    double time = 0;  // seconds on CLOCK_MONOTONIC when it was read
};

using SampleSink = std::function<void(const MotionSample&)>;

}  // namespace tonavirk::motiontool
