#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/link_stats.h"
#include "platform/system_stats.h"

namespace tonavirk {

class IdleTime;

// The machine-wide figures the system reader samples, one query each.
// Called from one thread at a time.
class SystemSources {
public:
    virtual ~SystemSources() = default;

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

// /proc and /sys read below `root`; idle time, the interface list and the clock
// from the running system unless replaced.
class LinuxSystemSources final : public SystemSources {
public:
    struct Overrides {
        std::function<std::optional<double>()> idleSeconds;
        std::function<bool(std::vector<LinkEntry>&)> links;
        std::function<double()> uptime;
    };

    explicit LinuxSystemSources(std::string root = "/", Overrides overrides = {});
    ~LinuxSystemSources() override;

    ThermalState thermalState() override;
    std::optional<CpuTicks> cpuTicks() override;
    std::optional<double> memoryLevel() override;
    std::optional<double> idleSeconds() override;
    bool links(std::vector<LinkEntry>& out) override;
    double uptime() override;

    // The thermal zones under root, each with its readable trips; unreadable zones left out.
    std::vector<ThermalZone> thermalZones();

private:
    bool read(const std::string& path, std::size_t limit);

    std::string root_;  // without a trailing '/'
    Overrides overrides_;
    std::unique_ptr<IdleTime> idle_;
    std::string buffer_;
};

}  // namespace tonavirk
