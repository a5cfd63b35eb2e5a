#include "platform/system_sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/idle_time.h"

namespace tonavirk {

namespace {
// The aggregate line comes first; the rest of /proc/stat is not needed.
constexpr std::size_t kStatLimit = 4096;
constexpr std::size_t kFileLimit = 64 * 1024;
constexpr int kMaxTrips = 64;
}  // namespace

LinuxSystemSources::LinuxSystemSources(std::string root, Overrides overrides)
    : root_(std::move(root)), overrides_(std::move(overrides)) {
    while (!root_.empty() && root_.back() == '/') root_.pop_back();
    if (!overrides_.idleSeconds) idle_ = std::make_unique<IdleTime>();
    buffer_.reserve(kFileLimit);
}

LinuxSystemSources::~LinuxSystemSources() = default;

bool LinuxSystemSources::read(const std::string& path, std::size_t limit) {
    buffer_.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    buffer_.resize(limit);
    std::size_t used = 0;
    bool ok = true;
    while (used < limit) {
        ssize_t n = ::read(fd, buffer_.data() + used, limit - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    buffer_.resize(ok ? used : 0);
    return ok;
}

std::vector<ThermalZone> LinuxSystemSources::thermalZones() {
    std::vector<ThermalZone> zones;
    const std::string base = root_ + "/sys/class/thermal/";
    DIR* dir = ::opendir(base.c_str());
    if (!dir) return zones;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, "thermal_zone", 12) != 0) continue;
        const std::string zoneDir = base + entry->d_name + "/";
        if (!read(zoneDir + "temp", 64)) continue;
        auto temp = parseSysfsInteger(buffer_);
        if (!temp) continue;  // e.g. ENODATA from a zone that is not ready
        ThermalZone zone;
        zone.temp = *temp;
        for (int n = 0; n < kMaxTrips; ++n) {
            const std::string trip = zoneDir + "trip_point_" + std::to_string(n) + "_";
            if (!read(trip + "type", 64)) break;
            std::string type = buffer_;
            while (!type.empty() && (type.back() == '\n' || type.back() == ' ')) type.pop_back();
            if (!read(trip + "temp", 64)) continue;
            if (auto t = parseSysfsInteger(buffer_)) zone.trips.push_back({std::move(type), *t});
        }
        zones.push_back(std::move(zone));
    }
    ::closedir(dir);
    return zones;
}

ThermalState LinuxSystemSources::thermalState() { return tonavirk::thermalState(thermalZones()); }

std::optional<CpuTicks> LinuxSystemSources::cpuTicks() {
    if (!read(root_ + "/proc/stat", kStatLimit)) return std::nullopt;
    return parseProcStat(buffer_);
}

std::optional<double> LinuxSystemSources::memoryLevel() {
    if (!read(root_ + "/proc/meminfo", kFileLimit)) return std::nullopt;
    return parseMeminfoLevel(buffer_);
}

std::optional<double> LinuxSystemSources::idleSeconds() {
    if (overrides_.idleSeconds) return overrides_.idleSeconds();
    return idle_->seconds();
}

bool LinuxSystemSources::links(std::vector<LinkEntry>& out) {
    if (overrides_.links) return overrides_.links(out);
    return readLinkEntries(out);
}

double LinuxSystemSources::uptime() {
    if (overrides_.uptime) return overrides_.uptime();
    return monotonicSeconds();
}

}  // namespace tonavirk
