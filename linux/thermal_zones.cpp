// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/thermal_zones.h"

#include <algorithm>
#include <utility>

namespace tonavirk {

namespace {
constexpr int kMaxTrips = 64;
// Zones are looked up again at most this often.
constexpr auto kFindEvery = std::chrono::seconds(10);
constexpr std::size_t kAttributeLimit = 64;
}  // namespace

std::vector<ThermalZoneFiles> findThermalZones(const std::string& classFolder) {
    std::vector<ThermalZoneFiles> found;
    for (const auto& name : sysfs::listByPrefix(classFolder, "thermal_zone")) {
        // The folder ends in '/', so the attribute names are appended directly.
        const std::string zoneFolder = classFolder + "/" + name + "/";
        ThermalZoneFiles zone{zoneFolder + "temp", {}};
        for (int n = 0; n < kMaxTrips; ++n) {
            const std::string trip = zoneFolder + "trip_point_" + std::to_string(n) + "_";
            auto type = sysfs::readText(trip + "type", kAttributeLimit);
            // Trips must be numbered from 0 without gaps; the first missing type ends the list for
            // that zone.
            if (!type) break;
            // A trip whose type reads but whose temperature does not is dropped, and the scan goes
            // on to the next number.
            if (auto temp = sysfs::readInteger(trip + "temp")) zone.trips.push_back({std::move(*type), *temp});
        }
        found.push_back(std::move(zone));
    }
    return found;
}

LinuxThermalZones::LinuxThermalZones(const SystemRoot& root) : classFolder_(root.at("/sys/class/thermal")) {}

void LinuxThermalZones::findIfDue() {
    const auto now = std::chrono::steady_clock::now();
    // `nextFind_` starts at the clock's epoch, so the first call always looks up the zones.
    if (now < nextFind_) return;
    // Rebuilding replaces every KeptFile, so all temperature files are reopened after a lookup.
    zones_.clear();
    for (auto& files : findThermalZones(classFolder_)) {
        // The temperature is 0 until refresh() first reads it.
        zones_.push_back(Zone{sysfs::KeptFile(std::move(files.tempPath)), ThermalZone{0, std::move(files.trips)}});
    }
    nextFind_ = now + kFindEvery;
}

bool LinuxThermalZones::refresh(Zone& zone) {
    char buffer[kAttributeLimit];
    auto text = zone.tempFile.read(buffer, sizeof buffer);
    // On failure, `last.temp` keeps its previous value, but callers skip the zone this time.
    if (!text) return false;
    auto temp = sysfs::parseInteger(*text);
    if (!temp) return false;
    zone.last.temp = *temp;
    return true;
}

std::vector<ThermalZone> LinuxThermalZones::zones() {
    findIfDue();
    std::vector<ThermalZone> readable;
    for (auto& zone : zones_) {
        // Only zones read on this call are returned; unreadable ones are left out, not given stale
        // values.
        if (refresh(zone)) readable.push_back(zone.last);
    }
    return readable;
}

ThermalState LinuxThermalZones::state() {
    findIfDue();
    auto worst = ThermalState::nominal;
    for (auto& zone : zones_) {
        if (refresh(zone)) worst = std::max(worst, zoneState(zone.last));
    }
    return worst;
}

}  // namespace tonavirk
