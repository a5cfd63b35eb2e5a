// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/system_reader.h"

#include "base/channel_ids.h"
#include "bridge/channel_catalogue.h"

namespace tonavirk {

// Entries that are not link-layer or carry no counters add nothing, and any name beginning with
// "lo" is skipped, so local traffic never counts.
std::uint64_t sumInterfaceBytes(const std::vector<LinkEntry>& entries) {
    std::uint64_t sum = 0;
    for (const auto& e : entries) {
        if (!e.linkLayer || !e.hasStats) continue;
        if (e.name.compare(0, 2, "lo") == 0) continue;
        sum += e.rxBytes;
        sum += e.txBytes;
    }
    return sum;
}

std::shared_ptr<SystemReader> SystemReader::create(std::unique_ptr<SystemSources> sources) {
    return std::shared_ptr<SystemReader>(new SystemReader(std::move(sources)));
}

SystemReader::SystemReader(std::unique_ptr<SystemSources> sources)
    : PolledReader(pollInterval(channel_id::cpu)), sources_(std::move(sources)) {
    channels_ = {catalogued(channel_id::thermal), catalogued(channel_id::cpu), catalogued(channel_id::memory),
                 catalogued(channel_id::idle), catalogued(channel_id::network)};
}

void SystemReader::tick(const EmitCallback& emit) {
    // The four states map evenly onto 0 to 1: nominal 0, fair 1/3, serious 2/3, critical 1.
    emit(channel_id::thermal, static_cast<double>(sources_->thermalState()) / 3.0);
    sampleCpu(emit);
    // Percent still available becomes the fraction in use: 25 available gives 0.75.
    if (auto level = sources_->memoryLevel()) emit(channel_id::memory, 1.0 - *level / 100.0);
    if (auto idle = sources_->idleSeconds()) emit(channel_id::idle, *idle);
    sampleNetwork(emit);
}

// Load is the busy share of the ticks between two samples: busy 100 to 160 and total 400 to 600
// give 60/200 = 0.3. The first sample only sets the baseline; counters that went back or did not
// move give no load but still become the new baseline.
void SystemReader::sampleCpu(const EmitCallback& emit) {
    auto ticks = sources_->cpuTicks();
    if (!ticks) return;
    const std::uint64_t busy = ticks->user + ticks->system + ticks->nice;
    const std::uint64_t total = busy + ticks->idle;
    std::optional<double> load;
    if (lastTicks_ && total > lastTicks_->second && busy >= lastTicks_->first) {
        load = static_cast<double>(busy - lastTicks_->first) / static_cast<double>(total - lastTicks_->second);
    }
    lastTicks_ = std::pair{busy, total};
    if (load) emit(channel_id::cpu, *load);
}

void SystemReader::sampleNetwork(const EmitCallback& emit) {
    // A failed or empty list keeps the old baseline, so the next good sample spans the gap.
    if (!sources_->links(links_) || links_.empty()) return;
    const std::uint64_t sum = sumInterfaceBytes(links_);
    const double now = sources_->uptime();
    std::optional<double> rate;
    // Rate is KiB per second: 10240 more bytes over 2 seconds gives 5. A total that dropped gives
    // no rate, only a new baseline.
    if (lastBytes_ && sum >= lastBytes_->first && now > lastBytes_->second) {
        rate = static_cast<double>(sum - lastBytes_->first) / (now - lastBytes_->second) * (1.0 / 1024.0);
    }
    lastBytes_ = std::pair{sum, now};
    if (rate) emit(channel_id::network, *rate);
}

}  // namespace tonavirk
