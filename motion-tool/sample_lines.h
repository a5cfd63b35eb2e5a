// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Sample lines for the app: their text, and how often each sensor may send one.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "motion-tool/motion_sample.h"

namespace tonavirk::motiontool {

// One line per sensor per this many seconds at most: each sample goes as it comes, at the
// sensor's own rate, up to about 1 kHz (1/1024 s, exact in binary). A sensor set faster than
// that, or a burst from its buffer, cannot flood the app.
inline constexpr double kMinimumSpacing = 1.0 / 1024;

// An axis as the line carries it: the nearest multiple of 1/65536 (ties to even), held
// within [-32768, 32768 - 1/65536], NaN as 0 and never -0. The tool has always sent its
// values in these steps and range (16.16 fixed point), so the app sees the same text.
double lineValue(double value);

// "a 1.0000 -0.5000 0.0000\n" ("g" for the gyroscope): each axis as lineValue, four decimals.
std::string sampleLine(const MotionSample& sample);

// Decides, per sample, whether its sensor may send again. A sample that comes too soon is
// kept as its sensor's pending one, replaced by any newer one, and sent once the sensor may
// send again: the newest state always goes out, even when the sensor then falls silent
// (sensor hubs report only on change).
class SampleLimiter {
public:
    // The line for `sample`, or nothing when its sensor sent less than kMinimumSpacing before the
    // sample's time (it is kept pending then). A line returned counts as sent at that time.
    std::optional<std::string> offer(const MotionSample& sample);
    // When the earliest pending sample may go; nothing when none waits.
    std::optional<double> nextDue() const;
    // The lines of the pending samples whose sensors may send at `now`, which count as sent.
    std::vector<std::string> takeDue(double now);

private:
    std::map<SensorKind, double> lastSent_;
    std::map<SensorKind, MotionSample> pending_;
};

}  // namespace tonavirk::motiontool
