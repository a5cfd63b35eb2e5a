// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "readers/system_source.h"

namespace tonavirk {

// The aggregate "cpu" line, which must be the first line of /proc/stat.
std::optional<CpuTicks> parseProcStat(std::string_view text);

// Memory still available to new programs, in percent of MemTotal, from /proc/meminfo.
// Falls back to MemFree + Buffers + Cached + SReclaimable on kernels without MemAvailable.
std::optional<double> parseMeminfoLevel(std::string_view text);

// One /sys/class/thermal zone; temperatures in millidegrees Celsius.
struct ThermalTrip {
    std::string type;  // "passive", "hot", "critical", "active", ...
    std::int64_t temp = 0;
};
struct ThermalZone {
    std::int64_t temp = 0;
    std::vector<ThermalTrip> trips;
};

// The state of one zone against its passive, hot and critical trips:
//   critical  at or above a hot trip, or within 5 degrees of a critical trip;
//   serious   at or above a passive trip (the kernel throttles there);
//   fair      within 10 degrees of a passive trip;
//   nominal   otherwise. Trips at or below 0 are bogus and ignored.
ThermalState zoneState(const ThermalZone& zone);
// The worst zone wins; no zones is nominal.
ThermalState thermalState(const std::vector<ThermalZone>& zones);

}  // namespace tonavirk
