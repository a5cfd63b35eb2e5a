// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/system_sources.h"

#include <utility>

#include "base/channel_ids.h"
#include "linux/idle_time.h"
#include "linux/sysfs.h"

namespace tonavirk {

namespace {}  // namespace

LinuxSystemSources::LinuxSystemSources(const SystemRoot& root, Overrides overrides)
    : overrides_(std::move(overrides)), thermal_(root), proc_(root) {
    // IdleTime exists only when no override is given, and idleSeconds() relies on this to
    // dereference `idle_`.
    if (!overrides_.idleSeconds) idle_ = std::make_unique<IdleTime>();
}

LinuxSystemSources::~LinuxSystemSources() = default;

Discovery LinuxSystemSources::discovery() const {
    Discovery d;
    // These texts are fixed; only the idle entry is replaced at run time below, and overrides do
    // not change any of them.
    d.sources = {
        {channel_id::thermal, "thermal zones in /sys/class/thermal, against their trip points"},
        {channel_id::cpu, "/proc/stat"},
        {channel_id::memory, "/proc/meminfo (MemAvailable of MemTotal)"},
        {channel_id::idle, "the desktop's idle monitor (Mutter over D-Bus) or X11's screen saver extension"},
        {channel_id::network, "link counters over netlink"},
    };
    // Idle time's source is found while it runs: what it uses now, or why none answers.
    if (idle_) {
        const Discovery idle = idle_->discovery();
        std::string text;
        for (const auto& f : idle.found) {
            // Joins what was found. For example, "a" with driver "b" and "c" with no driver give
            // "a (b), c".
            text += (text.empty() ? "" : ", ") + f.name + (f.driver.empty() ? "" : " (" + f.driver + ")");
        }
        // When nothing was found, the entry gives the idle monitor's own reason for having none.
        d.sources[channel_id::idle] = text.empty() ? "none: " + idle.absent : text;
        d.parts.push_back(idle);
    }
    return d;
}

std::vector<ThermalZone> LinuxSystemSources::thermalZones() {
    // Reading zones also starts a new lookup of zones when ten seconds have passed since the last
    // one.
    return thermal_.zones();
}

ThermalState LinuxSystemSources::thermalState() {
    return thermal_.state();
}

std::optional<CpuTicks> LinuxSystemSources::cpuTicks() {
    return proc_.cpuTicks();
}

std::optional<double> LinuxSystemSources::memoryLevel() {
    return proc_.memoryLevel();
}

std::optional<double> LinuxSystemSources::idleSeconds() {
    // An override takes precedence. Otherwise `idle_` was made in the constructor.
    if (overrides_.idleSeconds) return overrides_.idleSeconds();
    return idle_->seconds();
}

bool LinuxSystemSources::links(std::vector<LinkEntry>& out) {
    if (overrides_.links) return overrides_.links(out);
    return linkStats_.read(out);
}

double LinuxSystemSources::uptime() {
    if (overrides_.uptime) return overrides_.uptime();
    return sysfs::monotonicSeconds();
}

}  // namespace tonavirk
