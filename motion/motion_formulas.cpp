// SPDX-License-Identifier: GPL-3.0-or-later
#include "motion/motion_formulas.h"

#include <cmath>

namespace tonavirk::motion {

namespace {
constexpr double kPi = 3.141592653589793;
}

Tilt accelerationReadings(double x, double y, double z) {
    Tilt t;
    // The deviation of the magnitude from 1 g, scaled by 9.81: (0,0,1) gives 0 and (0,0,2) gives
    // 9.81.
    t.shake = std::fabs(std::sqrt(x * x + y * y + z * z) - 1) * 9.81;
    // Both angles are in degrees: (-1,0,0) gives pitch 90.
    t.pitch = std::atan2(-x, std::sqrt(y * y + z * z)) * 180 / kPi;
    t.roll = std::atan2(y, std::sqrt(x * x + z * z)) * 180 / kPi;
    return t;
}

double rotationReading(double x, double y, double z) {
    // The magnitude of the three rotation rates.
    return std::sqrt(x * x + y * y + z * z);
}

}  // namespace tonavirk::motion
