// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tonavirk::motiontool {

inline constexpr int kAccelerometerUsage = 3;
inline constexpr int kGyroscopeUsage = 9;
inline constexpr std::size_t kReportBytes = 18;
// One line per sensor per this many seconds at most.
inline constexpr double kMinimumSpacing = 0.02;

// An input report as the decoding step reads it: X, Y and Z as little-endian signed
// 16.16 fixed point at offsets 6, 10 and 14. Values beyond the 16.16 range are clamped.
std::array<unsigned char, kReportBytes> makeReport(double x, double y, double z);

// Decides, per report, whether its sensor may send again and formats its sample line.
// A report that comes too soon is kept as its sensor's pending sample, replaced by any
// newer one, and sent once the sensor may send again: the newest state always goes out,
// even when the sensor then falls silent (sensor hubs report only on change).
class ReportDecoder {
public:
    using Clock = std::function<double()>;  // seconds on a monotonic clock

    explicit ReportDecoder(Clock clock) : clock_(std::move(clock)) {}

    // The line to write for this report, or nothing when it is shorter than 18 bytes
    // (ignored) or its sensor sent less than 0.02 s ago (kept pending). A line returned
    // counts as sent.
    std::optional<std::string> decode(int usage, const unsigned char* report, std::size_t length);

    // When the earliest pending sample may go, on the decoder's clock; nothing when none waits.
    std::optional<double> nextDue() const;
    // The lines of the pending samples whose sensors may send now, which count as sent.
    std::vector<std::string> takeDue();

private:
    using Axes = std::array<std::int32_t, 3>;
    std::string line(int usage, const Axes& axes) const;

    Clock clock_;
    std::map<int, double> lastSent_;
    std::map<int, Axes> pending_;
};

}  // namespace tonavirk::motiontool
