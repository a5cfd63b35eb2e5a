// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/discovery.h"

namespace tonavirk {

// CPU time since boot, summed over all processors, in clock ticks.
// system includes irq, softirq and steal; idle includes iowait.
struct CpuTicks {
    std::uint64_t user = 0;
    std::uint64_t system = 0;
    std::uint64_t idle = 0;
    std::uint64_t nice = 0;
};

enum class ThermalState { nominal = 0, fair = 1, serious = 2, critical = 3 };

// One entry of the interface list. Link-layer entries carry the interface's byte
// counters when hasStats is set; address entries carry none.
struct LinkEntry {
    std::string name;
    bool linkLayer = false;
    bool hasStats = false;
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
    int index = 0;  // the kernel's interface index; 0 where the source has none
};

// The machine-wide figures the system reader samples, one query each.
// Called from one thread at a time (calls never overlap; the thread may change).
// No call may block for long: each runs inside a reader tick.
class SystemSources {
public:
    virtual ~SystemSources() = default;

    // What the source looked for and found, and why it left out what it did: for the
    // log and `tonavirk --sensors`. Asked on the main thread, outside the ticks.
    virtual Discovery discovery() const { return {}; }

    virtual ThermalState thermalState() = 0;
    virtual std::optional<CpuTicks> cpuTicks() = 0;
    // Memory still available, in percent.
    virtual std::optional<double> memoryLevel() = 0;
    virtual std::optional<double> idleSeconds() = 0;
    // The interface list; false when it cannot be had.
    virtual bool links(std::vector<LinkEntry>& out) = 0;
    // Seconds on a clock that never jumps.
    virtual double uptime() = 0;
};

}  // namespace tonavirk
