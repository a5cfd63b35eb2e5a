// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>

#include "base/discovery.h"

namespace tonavirk {

// One reading of the battery, in plain units. What cannot be had this time is left empty.
struct BatteryReading {
    std::optional<double> percent;  // charge level; a worn gauge may say more than 100
    std::optional<double> celsius;
    std::optional<double> volts;
    std::optional<double> amps;     // negative while discharging, positive while charging
    std::optional<double> watts;    // the gauge's own power figure, where it has one
    std::optional<bool> pluggedIn;  // on external power
};

// The machine's battery, found once when the source is made.
// read() is called from one thread at a time.
class BatterySource {
public:
    virtual ~BatterySource() = default;

    // What the source looked for and found, and why it left out what it did: for the
    // log and `tonavirk --sensors`. Asked on the main thread, outside the ticks.
    virtual Discovery discovery() const { return {}; }

    // Whether the machine has a battery; the same answer for the source's whole life.
    virtual bool hasBattery() const = 0;
    virtual BatteryReading read() = 0;
};

}  // namespace tonavirk
