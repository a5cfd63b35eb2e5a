// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/power_supply_battery.h"

#include <unistd.h>

#include <cmath>

namespace tonavirk {

namespace {

constexpr const char* kAttributeNames[] = {"charge_now",  "charge_full",        "charge_full_design", "energy_now",
                                           "energy_full", "energy_full_design", "capacity",           "temp",
                                           "voltage_now", "current_now",        "power_now",          "status"};

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

double signedForStatus(double value, const std::optional<std::string>& status) {
    if (!status) return value;
    if (*status == "Discharging") return -std::fabs(value);
    if (*status == "Charging") return std::fabs(value);
    return value;
}

BatteryReading batteryReadingFrom(const PowerSupplyValues& v) {
    BatteryReading r;
    // Some fuel gauges know only the design capacity; ACPI falls back to it too when full is unknown.
    const auto chargeFull = v.chargeFull ? v.chargeFull : v.chargeFullDesign;
    const auto energyFull = v.energyFull ? v.energyFull : v.energyFullDesign;
    const auto percentOf = [](std::int64_t now, std::int64_t full) {
        return static_cast<double>(now) * 100.0 / static_cast<double>(full);
    };
    if (v.chargeNow && chargeFull && *chargeFull >= 1) {
        r.percent = percentOf(*v.chargeNow, *chargeFull);
    } else if (v.energyNow && energyFull && *energyFull >= 1) {
        r.percent = percentOf(*v.energyNow, *energyFull);
    } else if (v.capacity) {
        r.percent = static_cast<double>(*v.capacity);
    }
    if (v.temp) r.celsius = static_cast<double>(*v.temp) / 10.0;
    if (v.voltageNow) r.volts = static_cast<double>(*v.voltageNow) / 1e6;
    if (v.currentNow) r.amps = signedForStatus(static_cast<double>(*v.currentNow) / 1e6, v.status);
    if (v.powerNow) r.watts = std::fabs(static_cast<double>(*v.powerNow)) / 1e6;
    if (v.externalOnline) {
        r.pluggedIn = v.externalOnline;
    } else if (v.status) {
        // Without an adapter to ask, the battery's own state tells: "Not charging" is also
        // a battery held below its charge threshold on external power.
        if (*v.status == "Charging" || *v.status == "Full" || *v.status == "Not charging") {
            r.pluggedIn = true;
        } else if (*v.status == "Discharging") {
            r.pluggedIn = false;
        }
    }
    return r;
}

PowerSupplyBattery::PowerSupplyBattery(const SystemRoot& root) {
    discovery_.subject = "battery";
    const std::string folder = root.at("/sys/class/power_supply");
    const std::string shownFolder = "/sys/class/power_supply/";
    std::vector<std::string> deviceBatteries;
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
            } else if (!batteryPath_.empty()) {
                discovery_.note(name + " (Battery): a second battery, only the first is read");
            } else {
                discovery_.note(name + " (Battery): the computer's battery");
                discovery_.found.push_back({name, shownFolder + name, sysfs::driverName(dir)});
                batteryPath_ = dir;
            }
        } else if (*type == "Mains" || *type == "USB") {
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
    if (batteryPath_.empty()) {
        if (!deviceBatteries.empty()) {
            std::string list;
            for (const auto& path : deviceBatteries) list += (list.empty() ? "" : ", ") + path;
            discovery_.absent = "only a Device-scope battery found at " + list;
        } else {
            discovery_.absent = supplies.empty() ? "no power supplies in /sys/class/power_supply"
                                                 : "no power supply of type Battery in /sys/class/power_supply";
        }
        return;
    }
    if (online_.empty()) discovery_.note("no Mains or USB supply: external power from the battery's status");
    files_.resize(AttributeCount);
    for (int a = 0; a < AttributeCount; ++a) {
        const std::string path = batteryPath_ + "/" + kAttributeNames[a];
        if (exists(path)) files_[a] = path;
    }
    if (files_[Temp].empty()) {
        discovery_.note("no temp attribute, so no battery temperature (ACPI batteries have none)");
    }
    const bool charge = !files_[ChargeNow].empty(), energy = !files_[EnergyNow].empty();
    const std::string family = charge ? "charge" : "energy";
    const std::string capacity = files_[Capacity].empty() ? "no level" : "level from capacity";
    if (!charge && !energy) {
        discovery_.note(capacity + ": no charge_now or energy_now");
    } else if (!files_[charge ? ChargeFull : EnergyFull].empty()) {
        discovery_.note("level from " + family + "_now and " + family + "_full");
    } else if (!files_[charge ? ChargeFullDesign : EnergyFullDesign].empty()) {
        discovery_.note("level from " + family + "_now and " + family + "_full_design: no " + family + "_full");
    } else {
        discovery_.note(capacity + ": no " + family + "_full or " + family + "_full_design");
    }
}

std::optional<std::int64_t> PowerSupplyBattery::integer(Attribute a) {
    if (files_[a].empty()) return std::nullopt;
    return sysfs::readInteger(files_[a]);
}

std::optional<std::string> PowerSupplyBattery::text(Attribute a) {
    if (files_[a].empty()) return std::nullopt;
    return sysfs::readText(files_[a], 64);
}

BatteryReading PowerSupplyBattery::read() {
    if (!hasBattery()) return {};
    PowerSupplyValues v;
    // Drivers expose one family of capacity attributes; only those found are read.
    v.chargeNow = integer(ChargeNow);
    v.chargeFull = integer(ChargeFull);
    if (!v.chargeFull) v.chargeFullDesign = integer(ChargeFullDesign);
    v.energyNow = integer(EnergyNow);
    v.energyFull = integer(EnergyFull);
    if (!v.energyFull) v.energyFullDesign = integer(EnergyFullDesign);
    v.capacity = integer(Capacity);
    v.temp = integer(Temp);
    v.voltageNow = integer(VoltageNow);
    v.currentNow = integer(CurrentNow);
    v.powerNow = integer(PowerNow);
    v.status = text(Status);
    for (const auto& path : online_) {
        auto value = sysfs::readInteger(path);
        if (!value) continue;
        v.externalOnline = v.externalOnline.value_or(false) || *value >= 1;
    }
    return batteryReadingFrom(v);
}

}  // namespace tonavirk
