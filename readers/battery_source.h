// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>

namespace tonavirk {

// One reading of the battery's properties, in the units the battery reader works in.
// A property that cannot be had this time is left empty.
struct BatteryProperties {
    std::optional<std::int64_t> currentCapacity;  // in the unit of maxCapacity
    std::optional<std::int64_t> maxCapacity;      // exactly 100: currentCapacity is a percentage
    std::optional<std::int64_t> temperature;      // hundredths of a degree Celsius
    std::optional<std::int64_t> voltage;          // millivolts
    std::optional<std::int64_t> instantAmperage;  // milliamperes, negative while discharging
    std::optional<std::int64_t> amperage;         // milliamperes, the fallback for instantAmperage
    std::optional<bool> externalConnected;
};

// The machine's battery, found once when the source is made.
// read() is called from one thread at a time.
class BatterySource {
public:
    virtual ~BatterySource() = default;

    // Whether the machine has a battery; the same answer for the source's whole life.
    virtual bool hasBattery() const = 0;
    virtual BatteryProperties read() = 0;
};

}  // namespace tonavirk
