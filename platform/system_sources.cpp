/*
 * Reads CPU ticks, memory and thermal zones from /proc and /sys under a root, and takes idle time,
 * the interface list and the clock from overrides or from the running system. File reads go
 * through KeptFile, which keeps a descriptor open and rereads from offset zero into one shared
 * buffer, so each view returned stays valid only until the next read. Thermal zones and their
 * trips are listed again at most every ten seconds; between scans only each zone's temp file is
 * read.
 */
#include "platform/system_sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/idle_time.h"

namespace tonavirk {

namespace {
// The aggregate line comes first; the rest of /proc/stat is not needed.
constexpr std::size_t kStatLimit = 4096;
constexpr std::size_t kBufferSize = 64 * 1024;
// Enough for one sysfs integer or trip type.
constexpr std::size_t kAttributeLimit = 64;
// Trip numbering stops at the first missing type or after 64 trips.
constexpr int kMaxTrips = 64;
constexpr auto kZoneScanEvery = std::chrono::seconds(10);

std::string withoutTrailingSlashes(std::string root) {
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    return std::string(s);
}
}  // namespace

LinuxSystemSources::KeptFile::~KeptFile() {
    if (fd_ >= 0) ::close(fd_);
}

LinuxSystemSources::KeptFile::KeptFile(KeptFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

std::optional<std::string_view> LinuxSystemSources::KeptFile::read(char* buffer, std::size_t limit) {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return std::nullopt;
    // One read from the start: procfs and sysfs make the whole text in one go, and a
    // second read at an offset would make it all over again.
    ssize_t n;
    do {
        // pread at offset 0 makes the descriptor's position irrelevant, so no seek is needed
        // between ticks. Text past limit is cut off.
        n = ::pread(fd_, buffer, limit, 0);
    } while (n < 0 && errno == EINTR);
    // Any error other than EINTR closes the descriptor, so the next call reopens the file.
    if (n < 0) {
        ::close(fd_);
        fd_ = -1;
        return std::nullopt;
    }
    return std::string_view(buffer, static_cast<std::size_t>(n));
}

LinuxSystemSources::LinuxSystemSources(std::string root, Overrides overrides)
    : root_(withoutTrailingSlashes(std::move(root))),
      overrides_(std::move(overrides)),
      buffer_(new char[kBufferSize]),
      stat_(root_ + "/proc/stat"),
      meminfo_(root_ + "/proc/meminfo") {
    // The idle tracker is made only when no override will answer instead; idleSeconds relies on
    // this.
    if (!overrides_.idleSeconds) idle_ = std::make_unique<IdleTime>();
}

LinuxSystemSources::~LinuxSystemSources() = default;

void LinuxSystemSources::scanZones() {
    // The list is rebuilt from scratch, so zones that vanished drop out and every new KeptFile
    // opens on its first refresh.
    zones_.clear();
    const std::string base = root_ + "/sys/class/thermal/";
    DIR* dir = ::opendir(base.c_str());
    if (!dir) return;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, "thermal_zone", 12) != 0) continue;
        const std::string zoneDir = base + entry->d_name + "/";
        Zone zone{KeptFile(zoneDir + "temp"), {}};
        for (int n = 0; n < kMaxTrips; ++n) {
            const std::string trip = zoneDir + "trip_point_" + std::to_string(n) + "_";
            // Trip files are read once per scan through throwaway KeptFiles. A missing type ends
            // the trips, while an unreadable or non-integer temp skips only that trip.
            auto type = KeptFile(trip + "type").read(buffer_.get(), kAttributeLimit);
            if (!type) break;
            std::string name = trimmed(*type);
            auto temp = KeptFile(trip + "temp").read(buffer_.get(), kAttributeLimit);
            if (!temp) continue;
            if (auto t = parseSysfsInteger(*temp)) zone.last.trips.push_back({std::move(name), *t});
        }
        zones_.push_back(std::move(zone));
    }
    ::closedir(dir);
}

void LinuxSystemSources::scanZonesIfDue() {
    const auto now = std::chrono::steady_clock::now();
    // nextZoneScan_ starts at the clock's epoch, so the first call always scans.
    if (now < nextZoneScan_) return;
    scanZones();
    nextZoneScan_ = now + kZoneScanEvery;
}

bool LinuxSystemSources::refreshZone(Zone& zone) {
    auto text = zone.tempFile.read(buffer_.get(), kAttributeLimit);
    if (!text) return false;  // e.g. ENODATA from a zone that is not ready
    auto temp = parseSysfsInteger(*text);
    if (!temp) return false;
    zone.last.temp = *temp;
    return true;
}

std::vector<ThermalZone> LinuxSystemSources::thermalZones() {
    scanZonesIfDue();
    std::vector<ThermalZone> zones;
    for (auto& zone : zones_) {
        if (refreshZone(zone)) zones.push_back(zone.last);
    }
    return zones;
}

ThermalState LinuxSystemSources::thermalState() {
    scanZonesIfDue();
    // The worst zone wins, as in tonavirk::thermalState, without copying the zones.
    auto worst = ThermalState::nominal;
    for (auto& zone : zones_) {
        // std::max needs ThermalState's enumerators to rise with severity. A zone that fails to
        // read adds nothing, and with no readable zone the result is nominal.
        if (refreshZone(zone)) worst = std::max(worst, zoneState(zone.last));
    }
    return worst;
}

std::optional<CpuTicks> LinuxSystemSources::cpuTicks() {
    // Only the first 4096 bytes are read, which hold the aggregate cpu line.
    auto text = stat_.read(buffer_.get(), kStatLimit);
    if (!text) return std::nullopt;
    return parseProcStat(*text);
}

std::optional<double> LinuxSystemSources::memoryLevel() {
    auto text = meminfo_.read(buffer_.get(), kBufferSize);
    if (!text) return std::nullopt;
    return parseMeminfoLevel(*text);
}

std::optional<double> LinuxSystemSources::idleSeconds() {
    if (overrides_.idleSeconds) return overrides_.idleSeconds();
    // idle_ exists whenever no override was given, as set in the constructor.
    return idle_->seconds();
}

bool LinuxSystemSources::links(std::vector<LinkEntry>& out) {
    if (overrides_.links) return overrides_.links(out);
    return linkStats_.read(out);
}

double LinuxSystemSources::uptime() {
    if (overrides_.uptime) return overrides_.uptime();
    return monotonicSeconds();
}

}  // namespace tonavirk
