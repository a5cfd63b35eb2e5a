// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/discovery.h"
#include "linux/sysfs.h"
#include "linux/system_root.h"
#include "readers/battery_source.h"

namespace tonavirk {

// One tick's values of the battery's power_supply attributes, in the kernel's units.
struct PowerSupplyValues {
    std::optional<std::int64_t> chargeNow, chargeFull, chargeFullDesign;  // µAh
    std::optional<std::int64_t> energyNow, energyFull, energyFullDesign;  // µWh
    std::optional<std::int64_t> capacity;                                 // percent
    std::optional<std::int64_t> temp;                                     // tenths of a degree Celsius
    std::optional<std::int64_t> voltageNow;                               // µV
    std::optional<std::int64_t> currentNow;                               // µA
    std::optional<std::int64_t> powerNow;                                 // µW
    std::optional<std::string> status;                                    // "Charging", "Discharging", "Full", ...
    std::optional<bool> externalOnline;  // any Mains/USB supply online; empty when none could be read
};

// The battery's reading from its attributes, in plain units:
// - percent from charge_now/charge_full, else energy_now/energy_full, else `capacity`;
//   where the full value is missing or does not read, the design value stands in;
// - amps from current_now, its sign from status (drivers disagree on the sign they print:
//   most print the magnitude); watts from power_now, whose sign says nothing either;
// - plugged in from the Mains/USB supplies, else from the battery's status.
BatteryReading batteryReadingFrom(const PowerSupplyValues& values);

// `value` made negative while discharging and positive while charging; as printed otherwise.
double signedForStatus(double value, const std::optional<std::string>& status);

// The first battery in /sys/class/power_supply (type Battery, not a device's own battery
// such as a mouse's) and the Mains/USB supplies, found once; their attributes read every tick.
class PowerSupplyBattery final : public BatterySource {
public:
    explicit PowerSupplyBattery(const SystemRoot& root = {});

    bool hasBattery() const override { return !batteryPath_.empty(); }
    BatteryReading read() override;

    // The battery's folder, empty when there is none.
    const std::string& batteryPath() const { return batteryPath_; }
    std::size_t externalSupplyCount() const { return online_.size(); }
    // What was found in /sys/class/power_supply, and why each supply was used or not.
    Discovery discovery() const override { return discovery_; }

private:
    enum Attribute {
        ChargeNow,
        ChargeFull,
        ChargeFullDesign,
        EnergyNow,
        EnergyFull,
        EnergyFullDesign,
        Capacity,
        Temp,
        VoltageNow,
        CurrentNow,
        PowerNow,
        Status,
        AttributeCount
    };

    std::optional<std::int64_t> integer(Attribute a);
    std::optional<std::string> text(Attribute a);

    std::string batteryPath_;
    // Opened afresh on every read: a battery taken out and put back is a new device whose
    // files replace the old ones. Attributes the battery did not have when found stay empty.
    std::vector<std::string> files_;
    std::vector<std::string> online_;
    Discovery discovery_;
};

}  // namespace tonavirk
