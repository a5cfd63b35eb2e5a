// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linux/link_stats.h"
#include "linux/proc_figures.h"
#include "linux/system_root.h"
#include "linux/thermal_zones.h"
#include "readers/system_source.h"

namespace tonavirk {

class IdleTime;

// The system reader's sources on Linux, one part per concern: /proc and /sys read
// below `root`; idle time, the interface list and the clock from the running
// system unless replaced.
class LinuxSystemSources final : public SystemSources {
public:
    struct Overrides {
        std::function<std::optional<double>()> idleSeconds;
        std::function<bool(std::vector<LinkEntry>&)> links;
        std::function<double()> uptime;
    };

    explicit LinuxSystemSources(const SystemRoot& root = {}, Overrides overrides = {});
    ~LinuxSystemSources() override;

    ThermalState thermalState() override;
    std::optional<CpuTicks> cpuTicks() override;
    std::optional<double> memoryLevel() override;
    std::optional<double> idleSeconds() override;
    bool links(std::vector<LinkEntry>& out) override;
    double uptime() override;
    // Where each figure comes from: the same on every Linux computer.
    Discovery discovery() const override;

    // The thermal zones under root, each with its readable trips; unreadable zones left out.
    std::vector<ThermalZone> thermalZones();

private:
    Overrides overrides_;
    LinuxThermalZones thermal_;
    LinuxProcFigures proc_;
    LinkStatsReader linkStats_;  // its socket is opened on the first tick that needs it
    std::unique_ptr<IdleTime> idle_;
};

}  // namespace tonavirk
