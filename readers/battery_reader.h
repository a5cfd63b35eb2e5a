// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bridge/native_reader.h"
#include "readers/battery_source.h"
#include "readers/polled_reader.h"

namespace tonavirk {

// The charge level in percent: the current capacity as it is when the maximum is exactly
// 100, else current × 100 ÷ maximum. Nothing when either is missing or the maximum is below 1.
std::optional<double> batteryLevel(std::optional<std::int64_t> current, std::optional<std::int64_t> maximum);

// Only the low 32 bits of an amperage carry it, as a signed number: a negative current
// stored in a wider unsigned form still reads as negative.
std::int32_t lowAmperage(std::int64_t amperage);

// Watts through the battery, never negative: |V × I| from millivolts and milliamperes.
// Nothing without a voltage or without any amperage (instant first, then the plain one).
std::optional<double> batteryPower(const BatteryProperties& properties);

// Battery level, temperature, power draw and external power, once a second.
class BatteryReader final : public PolledReader {
public:
    static std::shared_ptr<BatteryReader> create(std::unique_ptr<BatterySource> source);

    // One reading of every property. The poller calls it; tests may too, while stopped.
    void tick(const EmitCallback& emit) override;

private:
    explicit BatteryReader(std::unique_ptr<BatterySource> source);

    std::unique_ptr<BatterySource> source_;
};

}  // namespace tonavirk
