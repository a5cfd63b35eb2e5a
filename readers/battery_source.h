// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cmath>
#include <optional>

#include "base/discovery.h"

namespace tonavirk {

// What a battery's gauge says it is doing.
enum class BatteryState { Unknown, Charging, Discharging, NotCharging, Full };

// One reading of the battery, in plain units. What cannot be had this time is left empty.
// A machine with several batteries reads as one: its level is what they hold over what
// they hold when full, its power the sum of theirs.
struct BatteryReading {
    std::optional<double> percent;  // charge level; a worn gauge may say more than 100
    std::optional<double> celsius;
    std::optional<double> volts;
    std::optional<double> amps;     // negative while discharging, positive while charging
    std::optional<double> watts;    // the gauge's own power figure, where it has one
    std::optional<bool> pluggedIn;  // on external power
    // What the battery holds now and when full, in watt-hours, where the gauge tells.
    std::optional<double> energyWh, energyFullWh;
    BatteryState state = BatteryState::Unknown;
};

// Watts through the battery, never negative: |V × I| where both are known, else the
// gauge's own figure. Nothing without either.
inline std::optional<double> batteryPower(const BatteryReading& r) {
    if (r.volts && r.amps) return std::fabs(*r.volts * *r.amps);
    if (r.watts) return std::fabs(*r.watts);
    return std::nullopt;
}

// The machine's batteries, found once when the source is made.
// read() is called from one thread at a time.
class BatterySource {
public:
    virtual ~BatterySource() = default;

    // What the source looked for and found, and why it left out what it did: for the
    // log and `tonavirk --sensors`. Asked on the main thread, outside the ticks.
    virtual Discovery discovery() const { return {}; }

    // Whether the machine has a battery; the same answer for the source's whole life.
    virtual bool hasBattery() const = 0;
    // All of the machine's batteries as one.
    virtual BatteryReading read() = 0;
};

}  // namespace tonavirk
