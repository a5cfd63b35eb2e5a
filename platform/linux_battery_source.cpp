/*
 * Finds the first system-scope battery and the Mains and USB online flags under a power_supply
 * folder, then turns their sysfs attributes into BatteryProperties. The constructor records which
 * attribute files exist, so read touches only those. read gathers the raw integers and the status
 * text into PowerSupplyValues. batteryPropertiesFrom then picks a capacity pair, converts units
 * and works out external power, using signedForStatus to set the sign of a current.
 */
#include "platform/linux_battery_source.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>

namespace tonavirk {

namespace {

// The constructor pairs files_[a] with kAttributeNames[a], so entry a must name the attribute that
// Attribute enumerator a stands for.
constexpr const char* kAttributeNames[] = {"charge_now", "charge_full", "energy_now", "energy_full", "capacity",
                                           "temp", "voltage_now", "current_now", "power_now", "status"};

std::string withoutTrailingSlash(std::string root) {
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

// Only the two statuses force a sign; "Full", "Unknown" and the rest keep the driver's sign. For
// example, 1500 with "Discharging" gives -1500, and -1500 with "Charging" gives 1500.
std::int64_t signedForStatus(std::int64_t value, const std::optional<std::string>& status) {
    if (!status) return value;
    const std::int64_t magnitude = value < 0 ? -value : value;
    if (*status == "Discharging") return -magnitude;
    if (*status == "Charging") return magnitude;
    return value;
}

BatteryProperties batteryPropertiesFrom(const PowerSupplyValues& v) {
    BatteryProperties p;
    // A full value below 1 makes a pair unusable, and the next family is tried. Capacity alone is
    // already a percentage, so its maximum is 100.
    if (v.chargeNow && v.chargeFull && *v.chargeFull >= 1) {
        p.currentCapacity = v.chargeNow;
        p.maxCapacity = v.chargeFull;
    } else if (v.energyNow && v.energyFull && *v.energyFull >= 1) {
        p.currentCapacity = v.energyNow;
        p.maxCapacity = v.energyFull;
    } else if (v.capacity) {
        p.currentCapacity = v.capacity;
        p.maxCapacity = 100;
    }
    // sysfs temp is in tenths of a degree, so 312 becomes 3120. voltage_now 12600000 µV becomes
    // 12600.
    if (v.temp) p.temperature = *v.temp * 10;
    if (v.voltageNow) p.voltage = *v.voltageNow / 1000;
    if (v.currentNow) {
        // current_now in µA becomes mA by integer division, which truncates toward zero, so
        // -1500999 gives -1500 before the sign is set.
        p.instantAmperage = signedForStatus(*v.currentNow / 1000, v.status);
    } else if (v.powerNow && v.voltageNow && *v.voltageNow != 0) {
        // µW ÷ µV is amperes; the fallback amperage is in milliamperes.
        const double milliamps = static_cast<double>(*v.powerNow) * 1000.0 / static_cast<double>(*v.voltageNow);
        // For example, 15000000 µW over 12000000 µV gives 1250 mA. This value is stored in
        // amperage, not instantAmperage.
        p.amperage = signedForStatus(std::llround(milliamps), v.status);
    }
    // A readable adapter flag outranks the status text. With neither, or with a status such as
    // "Unknown", externalConnected stays empty.
    if (v.externalOnline) {
        p.externalConnected = v.externalOnline;
    } else if (v.status) {
        // Without an adapter to ask, the battery's own state tells: "Not charging" is also
        // a battery held below its charge threshold on external power.
        if (*v.status == "Charging" || *v.status == "Full" || *v.status == "Not charging") {
            p.externalConnected = true;
        } else if (*v.status == "Discharging") {
            p.externalConnected = false;
        }
    }
    return p;
}

LinuxBatterySource::LinuxBatterySource(std::string root) {
    const std::string folder = withoutTrailingSlash(std::move(root)) + "/sys/class/power_supply";
    for (const auto& name : sysfs::listByPrefix(folder, "")) {
        const std::string dir = folder + "/" + name;
        auto type = sysfs::readText(dir + "/type");
        if (!type) continue;
        // Only the first battery is kept. A later Battery entry fails the Mains/USB test below and
        // is ignored.
        if (*type == "Battery" && batteryPath_.empty()) {
            // Mice, headsets and pens register their own batteries with the Device scope.
            if (sysfs::readText(dir + "/scope") == "Device") continue;
            batteryPath_ = dir;
        } else if (*type == "Mains" || *type == "USB") {
            // Adapters without an online file are never recorded, so read never tries them.
            if (exists(dir + "/online")) online_.emplace_back(dir + "/online");
        }
    }
    // files_ is sized only past this point, and integer and text index it.
    if (batteryPath_.empty()) return;
    files_.resize(AttributeCount);
    for (int a = 0; a < AttributeCount; ++a) {
        const std::string path = batteryPath_ + "/" + kAttributeNames[a];
        if (exists(path)) files_[a] = path;
    }
}

std::optional<std::int64_t> LinuxBatterySource::integer(Attribute a) {
    if (files_[a].empty()) return std::nullopt;
    return sysfs::readInteger(files_[a]);
}

std::optional<std::string> LinuxBatterySource::text(Attribute a) {
    if (files_[a].empty()) return std::nullopt;
    return sysfs::readText(files_[a], 64);
}

BatteryProperties LinuxBatterySource::read() {
    if (!hasBattery()) return {};
    PowerSupplyValues v;
    // Drivers expose one family of capacity attributes; only those found are read.
    v.chargeNow = integer(ChargeNow);
    v.chargeFull = integer(ChargeFull);
    v.energyNow = integer(EnergyNow);
    v.energyFull = integer(EnergyFull);
    v.capacity = integer(Capacity);
    v.temp = integer(Temp);
    v.voltageNow = integer(VoltageNow);
    v.currentNow = integer(CurrentNow);
    // power_now is read only when current_now is missing, the one case in which
    // batteryPropertiesFrom uses it.
    if (!v.currentNow) v.powerNow = integer(PowerNow);
    v.status = text(Status);
    for (const auto& path : online_) {
        auto value = sysfs::readInteger(path);
        if (!value) continue;
        // Any adapter reading 1 or more makes this true. For example, flags 0 and 1 give true. It
        // stays empty only when no flag could be read.
        v.externalOnline = v.externalOnline.value_or(false) || *value >= 1;
    }
    return batteryPropertiesFrom(v);
}

}  // namespace tonavirk
