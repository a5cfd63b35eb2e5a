#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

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
class ReportDecoder {
public:
    using Clock = std::function<double()>;  // seconds on a monotonic clock

    explicit ReportDecoder(Clock clock) : clock_(std::move(clock)) {}

    // The line to write for this report, or nothing when it is shorter than 18 bytes
    // or its sensor sent less than 0.02 s ago. A line returned counts as sent.
    std::optional<std::string> decode(int usage, const unsigned char* report, std::size_t length);

private:
    Clock clock_;
    std::map<int, double> lastSent_;
};

}  // namespace tonavirk::motiontool
