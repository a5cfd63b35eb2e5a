// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/discovery.h"
#include "linux/sysfs.h"
#include "linux/system_root.h"
#include "readers/lid_source.h"

namespace tonavirk {

// The lid angle in degrees from an IIO angle channel: the kernel's units after offset
// and scale are radians; a missing offset is 0, a missing scale 1.
double hingeDegrees(double raw, std::optional<double> offset, std::optional<double> scale);

// The lid sensor under `root`: the hidraw node of the HID device 05AC:8104 whose report
// descriptor declares usage 0x8A on the sensor page, else the IIO device named "hinge".
// Found once, at construction.
class HidrawLid final : public LidSource {
public:
    static constexpr std::uint32_t kVendor = 0x05AC;
    static constexpr std::uint32_t kProduct = 0x8104;
    static constexpr std::uint16_t kUsagePage = 0x20;
    static constexpr std::uint16_t kUsage = 0x8A;

    explicit HidrawLid(const SystemRoot& root = {});
    ~HidrawLid() override;
    HidrawLid(const HidrawLid&) = delete;
    HidrawLid& operator=(const HidrawLid&) = delete;

    LidSensorKind kind() const override { return kind_; }
    // Asks the next read to open the node afresh; nothing blocks here.
    void open() override;
    std::optional<std::size_t> featureReport(std::uint8_t reportId, std::span<std::uint8_t> buffer) override;
    std::optional<double> angle() override;

    // The hidraw node or the IIO device folder in use; empty without a sensor.
    const std::string& path() const { return path_; }
    // What was looked at, and why each candidate was taken or not.
    Discovery discovery() const override { return discovery_; }

private:
    bool findHidraw(const SystemRoot& root);
    bool findHinge(const SystemRoot& root);
    void reopen();
    void closeNode();

    LidSensorKind kind_ = LidSensorKind::none;
    std::string path_;
    std::atomic<bool> openWanted_{false};
    int fd_ = -1;      // used by ticks only, which the poller never overlaps
    std::string raw_;  // read afresh each time, so an unplugged sensor fails its reads
    std::optional<double> offset_;
    std::optional<double> scale_;
    Discovery discovery_;
};

}  // namespace tonavirk
