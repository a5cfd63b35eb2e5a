// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace tonavirk::motion {

// Accelerometer sample in multiples of standard gravity.
struct Tilt {
    double shake;  // |magnitude - 1 g| in m/s²
    double pitch;  // degrees, -90..90
    double roll;   // degrees, -90..90
};

Tilt accelerationReadings(double x, double y, double z);

// Gyroscope sample in degrees per second: the magnitude of the angular velocity.
double rotationReading(double x, double y, double z);

}  // namespace tonavirk::motion
