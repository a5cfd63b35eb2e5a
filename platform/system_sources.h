#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/link_stats.h"
#include "platform/system_stats.h"

namespace tonavirk {

class IdleTime;

// The machine-wide figures the system reader samples, one query each.
// Called from one thread at a time (calls never overlap; the thread may change).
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

    // A file kept open between ticks and read again from its start: reopening
    // /proc and /sys files costs more than reading them.
    class KeptFile {
    public:
        explicit KeptFile(std::string path) : path_(std::move(path)) {}
        ~KeptFile();
        KeptFile(KeptFile&& other) noexcept;
        KeptFile& operator=(KeptFile&&) = delete;
        // The file's first `limit` bytes, or nothing; reopened on the next call after a failure.
        std::optional<std::string_view> read(char* buffer, std::size_t limit);

    private:
        std::string path_;
        int fd_ = -1;
    };

private:
    struct Zone {
        KeptFile tempFile;
        ThermalZone last;  // its trips, and the temperature of the latest read
    };
    // Reads every zone's temperature; false for a zone that does not read this time.
    bool refreshZone(Zone& zone);
    void scanZones();
    void scanZonesIfDue();

    std::string root_;  // without a trailing '/'
    Overrides overrides_;
    std::unique_ptr<IdleTime> idle_;
    std::unique_ptr<char[]> buffer_;
    KeptFile stat_;
    KeptFile meminfo_;
    LinkStatsReader linkStats_;  // its socket is opened on the first tick that needs it
    // Zones and their trips change only when drivers come and go: looked up again now and then.
    std::vector<Zone> zones_;
    std::chrono::steady_clock::time_point nextZoneScan_{};
};

}  // namespace tonavirk
