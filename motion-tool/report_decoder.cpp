// SPDX-License-Identifier: GPL-3.0-or-later
#include "motion-tool/report_decoder.h"

#include <cmath>
#include <cstdint>

#include "motion/stream_format.h"

namespace tonavirk::motiontool {

namespace {

std::int32_t fixedPoint(double value) {
    // 16.16 fixed point: 1.5 becomes 98304. nearbyint follows the current rounding mode, to
    // nearest even by default.
    double scaled = std::nearbyint(value * 65536.0);
    if (std::isnan(scaled)) return 0;
    // Out-of-range values are clamped to the int32 ends rather than converted, which would be
    // undefined.
    if (scaled >= 2147483647.0) return INT32_MAX;
    if (scaled <= -2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(scaled);
}

void putLittleEndian(unsigned char* at, std::int32_t value) {
    // Unsigned bits make the shifts well defined: -1 is stored as four 0xFF bytes.
    auto bits = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(bits >> (8 * i));
}

std::int32_t getLittleEndian(const unsigned char* at) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    return static_cast<std::int32_t>(bits);
}

}  // namespace

std::array<unsigned char, kReportBytes> makeReport(double x, double y, double z) {
    // Zero-filled: bytes 0 to 5 stay zero, and z fills bytes 14 to 17, the last of the 18.
    std::array<unsigned char, kReportBytes> report{};
    putLittleEndian(report.data() + 6, fixedPoint(x));
    putLittleEndian(report.data() + 10, fixedPoint(y));
    putLittleEndian(report.data() + 14, fixedPoint(z));
    return report;
}

std::optional<std::string> ReportDecoder::decode(int usage, const unsigned char* report, std::size_t length) {
    // Short reports are dropped before the clock is read or any state changes.
    if (length < kReportBytes) return std::nullopt;
    double now = clock_();
    Axes axes = {getLittleEndian(report + 6), getLittleEndian(report + 10), getLittleEndian(report + 14)};
    auto last = lastSent_.find(usage);
    // The limit applies per usage, and a usage's first report always sends.
    if (last != lastSent_.end() && now - last->second < kMinimumSpacing) {
        pending_[usage] = axes;
        return std::nullopt;
    }
    lastSent_[usage] = now;
    // A newer line has gone out, so any older pending sample for this usage is dropped.
    pending_.erase(usage);
    return line(usage, axes);
}

std::optional<double> ReportDecoder::nextDue() const {
    std::optional<double> due;
    for (const auto& [usage, axes] : pending_) {
        // at() cannot throw: a usage becomes pending only after an earlier decode gave it a
        // lastSent_ entry.
        double at = lastSent_.at(usage) + kMinimumSpacing;
        if (!due || at < *due) due = at;
    }
    return due;
}

std::vector<std::string> ReportDecoder::takeDue() {
    std::vector<std::string> lines;
    if (pending_.empty()) return lines;
    // The clock is read once and shared by all pending usages.
    double now = clock_();
    for (auto it = pending_.begin(); it != pending_.end();) {
        double& last = lastSent_[it->first];
        if (now - last < kMinimumSpacing) {
            ++it;
            continue;
        }
        last = now;
        lines.push_back(line(it->first, it->second));
        it = pending_.erase(it);
    }
    return lines;
}

std::string ReportDecoder::line(int usage, const Axes& axes) const {
    // Any usage other than the accelerometer's is tagged "g".
    const char* tag = usage == kAccelerometerUsage ? "a" : "g";
    constexpr double kOne = 1.0 / 65536.0;
    // Back from steps to units: 98304 gives 1.5.
    return motion::formatSample(tag, axes[0] * kOne, axes[1] * kOne, axes[2] * kOne);
}

}  // namespace tonavirk::motiontool
