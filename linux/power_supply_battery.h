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
    std::optional<std::int64_t> voltageMinDesign, voltageMaxDesign;       // µV
    std::optional<std::int64_t> currentNow;                               // µA
    std::optional<std::int64_t> powerNow;                                 // µW
    std::optional<std::string> status;                                    // "Charging", "Discharging", "Full", ...
    std::optional<bool> externalOnline;  // any Mains/USB supply online; empty when none could be read
};

// One battery's reading from its attributes, in plain units:
// - percent from charge_now/charge_full, else energy_now/energy_full, else `capacity`;
//   where the full value is missing or does not read, the design value stands in;
// - amps from current_now, its sign from status (drivers disagree on the sign they print:
//   most print the magnitude); watts from power_now, whose sign says nothing either;
// - plugged in from the Mains/USB supplies, else from the battery's status;
// - energy in watt-hours from energy_now/energy_full, else charge × voltage (the design
//   voltage, as the desktop's power daemon converts, else voltage_now), else `capacity` of
//   the full energy.
BatteryReading batteryReadingFrom(const PowerSupplyValues& values);

// `value` made negative while discharging and positive while charging; as printed otherwise.
double signedForStatus(double value, const std::optional<std::string>& status);

// The kernel's status text as a state; anything it does not name is Unknown.
BatteryState batteryStateFrom(const std::optional<std::string>& status);

// Several batteries as one, as the desktop's power daemon shows them (its display device)
// and the laptop tools total them: the level is the energy they hold over the energy they
// hold when full (the mean level where a battery does not tell its energy), the power the
// sum of theirs, the temperature the hottest. The state: one discharging makes them
// discharging, else one charging makes them charging (one of each conflicts: unknown),
// else one held on external power ("Not charging") or full says external power. Plugged
// in from `externalOnline` where it is known. One battery is returned as it is.
BatteryReading combinedBattery(const std::vector<BatteryReading>& batteries, std::optional<bool> externalOnline);

class PowerSupplyBattery final : public BatterySource {
public:
    explicit PowerSupplyBattery(const SystemRoot& root = {});

    bool hasBattery() const override { return !batteries_.empty(); }
    BatteryReading read() override;
    // Each battery's own reading, in the order found.
    std::vector<BatteryReading> readEach();

    // The first battery's folder, empty when there is none.
    std::string batteryPath() const { return batteries_.empty() ? std::string() : batteries_.front().path; }
    std::size_t batteryCount() const { return batteries_.size(); }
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
        VoltageMinDesign,
        VoltageMaxDesign,
        CurrentNow,
        PowerNow,
        Status,
        Present,
        AttributeCount
    };

    struct Battery {
        std::string path;
        // Opened afresh on every read: a battery taken out and put back is a new device whose
        // files replace the old ones. Attributes the battery did not have when found stay empty.
        std::vector<std::string> files;
    };

    // What the battery's attributes say about its level, for the log and --sensors.
    static std::vector<std::string> attributeNotes(const Battery& battery);
    static PowerSupplyValues valuesOf(const Battery& battery);
    std::optional<bool> externalOnline() const;
    std::vector<BatteryReading> readAll(std::optional<bool> online);

    std::vector<Battery> batteries_;
    std::vector<std::string> online_;
    Discovery discovery_;
};

}  // namespace tonavirk
