// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "linux/sysfs.h"
#include "linux/system_root.h"
#include "linux/system_stats.h"

namespace tonavirk {

// A zone as found in a thermal class folder: where its temperature is read, and
// its trips with a readable type and temperature.
struct ThermalZoneFiles {
    std::string tempPath;
    std::vector<ThermalTrip> trips;
};

// The thermal_zone* folders in `classFolder` (natural order), each with its trips.
// Trips end at the first missing trip_point_N_type; a trip whose temperature does
// not read is left out.
std::vector<ThermalZoneFiles> findThermalZones(const std::string& classFolder);

// The thermal zones under a root, read tick after tick. Zones and their trips change
// only when drivers come and go, so they are looked up again every ten seconds;
// the temperatures are read on each call, through files kept open.
class LinuxThermalZones {
public:
    explicit LinuxThermalZones(const SystemRoot& root = {});

    // The zones whose temperature reads now, with their trips.
    std::vector<ThermalZone> zones();
    // The worst zone's state, as tonavirk::thermalState, without copying the zones.
    ThermalState state();

private:
    struct Zone {
        sysfs::KeptFile tempFile;
        ThermalZone last;  // its trips, and the temperature of the latest read
    };
    void findIfDue();
    // False for a zone that does not read this time (e.g. ENODATA from one not ready).
    bool refresh(Zone& zone);

    std::string classFolder_;
    std::vector<Zone> zones_;
    std::chrono::steady_clock::time_point nextFind_{};
};

}  // namespace tonavirk
