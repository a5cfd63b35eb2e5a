// SPDX-License-Identifier: GPL-3.0-or-later
#include "motion-tool/sample_lines.h"

#include <cmath>

#include "motion/stream_format.h"

namespace tonavirk::motiontool {

double lineValue(double value) {
    constexpr double kSteps = 65536.0;
    constexpr double kLowest = -2147483648.0;  // the 32-bit range, in steps
    constexpr double kHighest = 2147483647.0;
    // 0.1 gives 6553.6 steps, which rounds to 6554 and comes back as about 0.100006.
    double steps = std::nearbyint(value * kSteps);
    if (std::isnan(steps)) return 0;
    // NaN was already handled, so the clamp only sees numbers.
    steps = std::fmin(std::fmax(steps, kLowest), kHighest);
    // Dividing by a power of two is exact; adding 0 turns -0 into 0.
    return steps / kSteps + 0.0;
}

std::string sampleLine(const MotionSample& sample) {
    const char* tag = sample.sensor == SensorKind::Accelerometer ? "a" : "g";
    return motion::formatSample(tag, lineValue(sample.x), lineValue(sample.y), lineValue(sample.z));
}

std::optional<std::string> SampleLimiter::offer(const MotionSample& sample) {
    auto last = lastSent_.find(sample.sensor);
    // Uses the sample's own time, not the clock, and each SensorKind is limited separately.
    if (last != lastSent_.end() && sample.time - last->second < kMinimumSpacing) {
        pending_[sample.sensor] = sample;
        return std::nullopt;
    }
    lastSent_[sample.sensor] = sample.time;
    pending_.erase(sample.sensor);
    return sampleLine(sample);
}

std::optional<double> SampleLimiter::nextDue() const {
    std::optional<double> due;
    for (const auto& [sensor, sample] : pending_) {
        // at() cannot throw: a sample is kept pending only when its sensor already has a lastSent_
        // entry.
        double at = lastSent_.at(sensor) + kMinimumSpacing;
        if (!due || at < *due) due = at;
    }
    return due;
}

std::vector<std::string> SampleLimiter::takeDue(double now) {
    std::vector<std::string> lines;
    for (auto it = pending_.begin(); it != pending_.end();) {
        double& last = lastSent_[it->first];
        if (now - last < kMinimumSpacing) {
            ++it;
            continue;
        }
        // The line counts as sent at `now`, not at the pending sample's time.
        last = now;
        lines.push_back(sampleLine(it->second));
        it = pending_.erase(it);
    }
    return lines;
}

}  // namespace tonavirk::motiontool
