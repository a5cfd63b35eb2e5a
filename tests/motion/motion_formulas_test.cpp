// SPDX-License-Identifier: GPL-3.0-or-later
#include <cmath>

#include <gtest/gtest.h>

#include "motion/motion_formulas.h"

namespace tonavirk::motion {
namespace {

// Inputs are in g. Shake is |magnitude - 1| × 9.81, so (0,0,0.5) gives 4.905, and both (0,0,0) and
// (0,0,2) give 9.81. Pitch goes negative toward +x and roll positive toward +y: (0.5,0,0.5) gives
// a pitch of -45. Upside down, (0,0,-1) gives no tilt.
TEST(AccelerationReadings, TableOfSamples) {
    struct Case {
        double x, y, z;
        double shake, pitch, roll;
    } cases[] = {
        {0, 0, 1, 0, 0, 0},
        {1, 0, 0, 0, -90, 0},
        {-1, 0, 0, 0, 90, 0},
        {0, 1, 0, 0, 0, 90},
        {0, -1, 0, 0, 0, -90},
        {0, 0, 0, 9.81, 0, 0},
        {0, 0, 2, 9.81, 0, 0},
        {0, 0, -1, 0, 0, 0},
        {0, 0, 0.5, 4.905, 0, 0},
        {0.5, 0, 0.5, std::fabs(std::sqrt(0.5) - 1) * 9.81, -45, 0},
        {0, 0.5, 0.5, std::fabs(std::sqrt(0.5) - 1) * 9.81, 0, 45},
    };
    for (const auto& c : cases) {
        Tilt t = accelerationReadings(c.x, c.y, c.z);
        EXPECT_NEAR(t.shake, c.shake, 1e-12) << c.x << " " << c.y << " " << c.z;
        EXPECT_NEAR(t.pitch, c.pitch, 1e-12) << c.x << " " << c.y << " " << c.z;
        EXPECT_NEAR(t.roll, c.roll, 1e-12) << c.x << " " << c.y << " " << c.z;
    }
}

TEST(AccelerationReadings, ShakeIsNeverNegativeAndAnglesStayInRange) {
    // 0.75 is exact in binary, so the grid hits 0 exactly and includes the zero vector.
    for (double x = -3; x <= 3; x += 0.75) {
        for (double y = -3; y <= 3; y += 0.75) {
            for (double z = -3; z <= 3; z += 0.75) {
                Tilt t = accelerationReadings(x, y, z);
                EXPECT_GE(t.shake, 0);
                EXPECT_GE(t.pitch, -90);
                EXPECT_LE(t.pitch, 90);
                EXPECT_GE(t.roll, -90);
                EXPECT_LE(t.roll, 90);
            }
        }
    }
}

TEST(RotationReading, MagnitudeInDegreesPerSecond) {
    struct Case {
        double x, y, z, rotation;
    } cases[] = {{3, 4, 0, 5}, {0, 0, 0, 0}, {-3, 0, -4, 5}, {1, 2, 2, 3}, {0, 0, -360, 360}};
    // The reading is the vector's length, so signs drop out: (1,2,2) gives 3 and (0,0,-360) gives
    // 360.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(rotationReading(c.x, c.y, c.z), c.rotation);
}

}  // namespace
}  // namespace tonavirk::motion
