// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/power_supply_battery.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>

namespace tonavirk {

namespace {

// Indexed by the Attribute enum, so the order here must match it entry for entry; the
// static_assert in the constructor checks only the count, not the order.
constexpr const char* kAttributeNames[] = {"charge_now",
                                           "charge_full",
                                           "charge_full_design",
                                           "energy_now",
                                           "energy_full",
                                           "energy_full_design",
                                           "capacity",
                                           "temp",
                                           "voltage_now",
                                           "voltage_min_design",
                                           "voltage_max_design",
                                           "current_now",
                                           "power_now",
                                           "status",
                                           "present"};

// Checks only that the path is there, not that it can be read; a file that exists but fails to
// read later comes back as an empty value from the sysfs reader.
bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Case-insensitive byte-by-byte comparison; each char goes through unsigned char so a byte above
// 127 is not passed to tolower as a negative value.
bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The voltage to turn a charge into energy: the design voltage, which does not sag with
// load, else the present one; in volts, nothing when none is above zero.
std::optional<double> conversionVolts(const PowerSupplyValues& v) {
    // Tried in this order: min design, then max design, then the present voltage; the first one
    // above zero wins. For example, voltageMinDesign 11400000 µV gives 11.4 V, whatever
    // voltage_now says.
    for (const auto& microvolts : {v.voltageMinDesign, v.voltageMaxDesign, v.voltageNow}) {
        if (microvolts && *microvolts > 0) return static_cast<double>(*microvolts) / 1e6;
    }
    return std::nullopt;
}

}  // namespace

// Compares the status exactly, unlike batteryStateFrom. For example, -1.2 with "Charging" gives
// 1.2, and 0.8 with "Discharging" gives -0.8.
double signedForStatus(double value, const std::optional<std::string>& status) {
    if (!status) return value;
    if (*status == "Discharging") return -std::fabs(value);
    if (*status == "Charging") return std::fabs(value);
    return value;
}

// Only the four texts below are recognised, in any letter case; a missing status and any other
// text both give Unknown.
BatteryState batteryStateFrom(const std::optional<std::string>& status) {
    if (!status) return BatteryState::Unknown;
    if (sameText(*status, "Charging")) return BatteryState::Charging;
    if (sameText(*status, "Discharging")) return BatteryState::Discharging;
    if (sameText(*status, "Not charging")) return BatteryState::NotCharging;
    if (sameText(*status, "Full")) return BatteryState::Full;
    return BatteryState::Unknown;
}

// The result's fields stay empty wherever the values needed for them are missing.
BatteryReading batteryReadingFrom(const PowerSupplyValues& v) {
    BatteryReading r;
    // Some fuel gauges know only the design capacity; ACPI falls back to it too when full is unknown.
    const auto chargeFull = v.chargeFull ? v.chargeFull : v.chargeFullDesign;
    const auto energyFull = v.energyFull ? v.energyFull : v.energyFullDesign;
    const auto percentOf = [](std::int64_t now, std::int64_t full) {
        return static_cast<double>(now) * 100.0 / static_cast<double>(full);
    };
    // A full value of at least 1 keeps the division defined. The result is not clamped, so now
    // above full reads over 100. For example, 2500000 of 5000000 µAh gives 50%.
    if (v.chargeNow && chargeFull && *chargeFull >= 1) {
        r.percent = percentOf(*v.chargeNow, *chargeFull);
    } else if (v.energyNow && energyFull && *energyFull >= 1) {
        r.percent = percentOf(*v.energyNow, *energyFull);
    } else if (v.capacity) {
        r.percent = static_cast<double>(*v.capacity);
    }
    // Energy for adding batteries up: µWh, or µAh × V.
    const auto volts = conversionVolts(v);
    std::optional<double> fullWh;
    if (energyFull && *energyFull >= 1) {
        fullWh = static_cast<double>(*energyFull) / 1e6;
        if (v.energyNow) r.energyWh = static_cast<double>(*v.energyNow) / 1e6;
    } else if (chargeFull && *chargeFull >= 1 && volts) {
        // Charge times volts. For example, 5000000 µAh at 11.4 V gives 57 Wh full.
        fullWh = static_cast<double>(*chargeFull) / 1e6 * *volts;
        if (v.chargeNow) r.energyWh = static_cast<double>(*v.chargeNow) / 1e6 * *volts;
    }
    // With no present energy or charge, the capacity percent of the full energy stands in. For
    // example, capacity 40 of a 57 Wh battery gives 22.8 Wh.
    if (fullWh && !r.energyWh && v.capacity) r.energyWh = *fullWh * static_cast<double>(*v.capacity) / 100.0;
    // The full energy is set only together with the present energy, so combinedBattery sees both
    // or neither.
    if (r.energyWh) r.energyFullWh = fullWh;
    // For example, a temp of 315 gives 31.5 °C.
    if (v.temp) r.celsius = static_cast<double>(*v.temp) / 10.0;
    if (v.voltageNow) r.volts = static_cast<double>(*v.voltageNow) / 1e6;
    if (v.currentNow) r.amps = signedForStatus(static_cast<double>(*v.currentNow) / 1e6, v.status);
    // Only the magnitude is kept; the direction comes from the state.
    if (v.powerNow) r.watts = std::fabs(static_cast<double>(*v.powerNow)) / 1e6;
    r.state = batteryStateFrom(v.status);
    // A known external power state always wins. Without it, an Unknown state leaves pluggedIn
    // empty.
    if (v.externalOnline) {
        r.pluggedIn = v.externalOnline;
    } else if (v.status) {
        // Without an adapter to ask, the battery's own state tells: "Not charging" is also
        // a battery held below its charge threshold on external power.
        if (r.state == BatteryState::Charging || r.state == BatteryState::Full ||
            r.state == BatteryState::NotCharging) {
            r.pluggedIn = true;
        } else if (r.state == BatteryState::Discharging) {
            r.pluggedIn = false;
        }
    }
    return r;
}

BatteryReading combinedBattery(const std::vector<BatteryReading>& batteries, std::optional<bool> externalOnline) {
    // A single battery is returned as read, with the pluggedIn its own reading found;
    // `externalOnline` is not applied to it.
    if (batteries.size() == 1) return batteries.front();
    BatteryReading r;
    // No batteries at all give an empty reading.
    if (batteries.empty()) return r;
    bool allEnergy = true;
    double now = 0, full = 0, percentSum = 0;
    int percents = 0;
    bool charging = false, discharging = false, held = false, fullState = false;
    for (const auto& b : batteries) {
        // An empty bay or a battery that read nothing this tick says nothing of the level.
        if (b.percent || b.energyWh) allEnergy = allEnergy && b.energyWh && b.energyFullWh;
        if (b.energyWh && b.energyFullWh) {
            now += *b.energyWh;
            full += *b.energyFullWh;
        }
        if (b.percent) {
            percentSum += *b.percent;
            ++percents;
        }
        // The hottest temperature is kept.
        if (b.celsius && (!r.celsius || *b.celsius > *r.celsius)) r.celsius = b.celsius;
        // Only batteries for which batteryPower yields a value add to the sum; the watts stay
        // empty if none does.
        if (auto watts = batteryPower(b)) r.watts = r.watts.value_or(0.0) + *watts;
        charging = charging || b.state == BatteryState::Charging;
        discharging = discharging || b.state == BatteryState::Discharging;
        held = held || b.state == BatteryState::NotCharging;
        fullState = fullState || b.state == BatteryState::Full;
    }
    if (allEnergy && full > 0) {
        r.percent = now * 100.0 / full;
        r.energyWh = now;
        r.energyFullWh = full;
    } else if (percents > 0) {
        r.percent = percentSum / percents;
    }
    // The order of these tests sets the priority: a conflict first, then discharging, charging,
    // held and full. With none of these, the state stays at the reading's default.
    if (charging && discharging) {
        r.state = BatteryState::Unknown;  // one charges the other: no direction for the machine
    } else if (discharging) {
        r.state = BatteryState::Discharging;
    } else if (charging) {
        r.state = BatteryState::Charging;
    } else if (held) {
        r.state = BatteryState::NotCharging;
    } else if (fullState) {
        r.state = BatteryState::Full;
    }
    // The external supplies decide when known. Otherwise any settled state other than Discharging
    // counts as plugged in, and Unknown leaves pluggedIn empty.
    if (externalOnline) {
        r.pluggedIn = externalOnline;
    } else if (r.state == BatteryState::Discharging) {
        r.pluggedIn = false;
    } else if (r.state != BatteryState::Unknown) {
        r.pluggedIn = true;
    }
    return r;
}

PowerSupplyBattery::PowerSupplyBattery(const SystemRoot& root) {
    static_assert(std::size(kAttributeNames) == AttributeCount, "one name for each attribute");
    discovery_.subject = "battery";
    const std::string folder = root.at("/sys/class/power_supply");
    const std::string shownFolder = "/sys/class/power_supply/";
    std::vector<std::string> deviceBatteries;
    std::vector<std::string> names;
    // An empty prefix lists every entry in the folder.
    const auto supplies = sysfs::listByPrefix(folder, "");
    for (const auto& name : supplies) {
        const std::string dir = folder + "/" + name;
        auto type = sysfs::readText(dir + "/type");
        if (!type) {
            discovery_.note(name + ": no type, left out");
            continue;
        }
        if (*type == "Battery") {
            // Mice, headsets and pens register their own batteries with the Device scope.
            if (sysfs::readText(dir + "/scope") == "Device") {
                discovery_.note(name + " (Battery, Device scope): a device's own battery, not the computer's");
                deviceBatteries.push_back(shownFolder + name);
            } else {
                discovery_.note(
                    name + " (Battery): " +
                    (batteries_.empty() ? "the computer's battery" : "another of the computer's batteries"));
                discovery_.found.push_back({name, shownFolder + name, sysfs::driverName(dir)});
                // A battery starts with one empty path per attribute. Only files present now are
                // filled in, and the rest stay empty for the reader's lifetime.
                Battery battery{dir, std::vector<std::string>(AttributeCount)};
                for (int a = 0; a < AttributeCount; ++a) {
                    const std::string path = dir + "/" + kAttributeNames[a];
                    if (exists(path)) battery.files[a] = path;
                }
                batteries_.push_back(std::move(battery));
                names.push_back(name);
            }
        } else if (*type == "Mains" || *type == "USB") {
            // A supply without an online file cannot report external power, so it is skipped.
            if (exists(dir + "/online")) {
                discovery_.note(name + " (" + *type + "): external power from its online");
                online_.emplace_back(dir + "/online");
            } else {
                discovery_.note(name + " (" + *type + "): no online attribute, left out");
            }
        } else {
            discovery_.note(name + " (" + *type + "): neither a battery nor external power");
        }
    }
    if (batteries_.empty()) {
        if (!deviceBatteries.empty()) {
            std::string list;
            for (const auto& path : deviceBatteries) list += (list.empty() ? "" : ", ") + path;
            discovery_.absent = "only a Device-scope battery found at " + list;
        } else {
            discovery_.absent = supplies.empty() ? "no power supplies in /sys/class/power_supply"
                                                 : "no power supply of type Battery in /sys/class/power_supply";
        }
        // Returning here leaves batteries_ empty, so hasBattery() is false and read() returns an
        // empty reading.
        return;
    }
    if (online_.empty()) discovery_.note("no Mains or USB supply: external power from the battery's status");
    for (std::size_t i = 0; i < batteries_.size(); ++i) {
        for (auto& note : attributeNotes(batteries_[i])) {
            // The battery's name is added as a prefix only when there is more than one battery.
            discovery_.note(batteries_.size() > 1 ? names[i] + ": " + note : note);
        }
    }
    if (batteries_.size() > 1) {
        discovery_.note(std::to_string(batteries_.size()) +
                        " batteries read as one: level from the energy they hold over their full energy, "
                        "power the sum of theirs");
    }
}

// The charge family is described whenever charge_now exists, even if its full files are missing
// and energy ones are present.
std::vector<std::string> PowerSupplyBattery::attributeNotes(const Battery& battery) {
    std::vector<std::string> notes;
    const auto& files = battery.files;
    if (files[Temp].empty())
        notes.emplace_back("no temp attribute, so no battery temperature (ACPI batteries have none)");
    // "Present" here means the file was found at discovery, not that it reads now.
    const bool charge = !files[ChargeNow].empty(), energy = !files[EnergyNow].empty();
    const std::string family = charge ? "charge" : "energy";
    const std::string capacity = files[Capacity].empty() ? "no level" : "level from capacity";
    if (!charge && !energy) {
        notes.push_back(capacity + ": no charge_now or energy_now");
    } else if (!files[charge ? ChargeFull : EnergyFull].empty()) {
        notes.push_back("level from " + family + "_now and " + family + "_full");
    } else if (!files[charge ? ChargeFullDesign : EnergyFullDesign].empty()) {
        notes.push_back("level from " + family + "_now and " + family + "_full_design: no " + family + "_full");
    } else {
        notes.push_back(capacity + ": no " + family + "_full or " + family + "_full_design");
    }
    return notes;
}

PowerSupplyValues PowerSupplyBattery::valuesOf(const Battery& battery) {
    const auto integer = [&](Attribute a) -> std::optional<std::int64_t> {
        if (battery.files[a].empty()) return std::nullopt;
        return sysfs::readInteger(battery.files[a]);
    };
    PowerSupplyValues v;
    // Drivers expose one family of capacity attributes; only those found are read.
    v.chargeNow = integer(ChargeNow);
    v.chargeFull = integer(ChargeFull);
    // A design value is read only when the full value is missing or fails to read, matching the
    // fallback in batteryReadingFrom.
    if (!v.chargeFull) v.chargeFullDesign = integer(ChargeFullDesign);
    v.energyNow = integer(EnergyNow);
    v.energyFull = integer(EnergyFull);
    if (!v.energyFull) v.energyFullDesign = integer(EnergyFullDesign);
    v.capacity = integer(Capacity);
    v.temp = integer(Temp);
    v.voltageNow = integer(VoltageNow);
    // The design voltage serves only to turn a charge into energy.
    if (v.chargeNow || v.chargeFull) {
        v.voltageMinDesign = integer(VoltageMinDesign);
        if (!v.voltageMinDesign) v.voltageMaxDesign = integer(VoltageMaxDesign);
    }
    v.currentNow = integer(CurrentNow);
    v.powerNow = integer(PowerNow);
    if (!battery.files[Status].empty()) v.status = sysfs::readText(battery.files[Status], 64);
    return v;
}

// ORs every readable online file and skips the unreadable ones. For example, one supply at 0 and
// one at 1 give true; if none reads, the result is empty.
std::optional<bool> PowerSupplyBattery::externalOnline() const {
    std::optional<bool> online;
    for (const auto& path : online_) {
        auto value = sysfs::readInteger(path);
        if (!value) continue;
        online = online.value_or(false) || *value >= 1;
    }
    return online;
}

std::vector<BatteryReading> PowerSupplyBattery::readEach() {
    return readAll(externalOnline());
}

std::vector<BatteryReading> PowerSupplyBattery::readAll(std::optional<bool> online) {
    std::vector<BatteryReading> readings;
    for (const auto& battery : batteries_) {
        // A bay with its battery taken out keeps its folder and says present 0.
        if (!battery.files[Present].empty() && sysfs::readInteger(battery.files[Present]) == 0) {
            readings.emplace_back();
            continue;
        }
        PowerSupplyValues v = valuesOf(battery);
        // All batteries get the same external power state, read once by the caller.
        v.externalOnline = online;
        readings.push_back(batteryReadingFrom(v));
    }
    return readings;
}

BatteryReading PowerSupplyBattery::read() {
    if (!hasBattery()) return {};
    const auto online = externalOnline();
    // The external power state is read once and used both for each battery and for the
    // combination, so the two cannot disagree within one call.
    return combinedBattery(readAll(online), online);
}

}  // namespace tonavirk
