#include "readers/system_reader.h"

namespace tonavirk {

std::uint64_t sumInterfaceBytes(const std::vector<LinkEntry>& entries) {
    std::uint64_t sum = 0;
    for (const auto& e : entries) {
        if (e.family != kLinkLayerFamily || !e.hasStats) continue;
        if (e.name.compare(0, 2, "lo") == 0) continue;
        sum += e.rxBytes;
        sum += e.txBytes;
    }
    return sum;
}

SystemReader::SystemReader(std::unique_ptr<SystemSources> sources) : sources_(std::move(sources)) {
    channels_ = {
        ChannelInfo{"mac.thermal", "thermal", "Heat (thermal state)", std::nullopt, std::pair{0.0, 1.0}, false,
                    std::nullopt, 1},
        ChannelInfo{"mac.cpu", "cpu.load", "CPU load", std::nullopt, std::pair{0.0, 1.0}, false, std::nullopt, 2},
        ChannelInfo{"mac.memory", "memory.pressure", "Memory in use", std::nullopt, std::pair{0.0, 1.0}, false,
                    std::nullopt, 1},
        ChannelInfo{"mac.idle", "idle", "Idle time", "s", std::pair{0.0, 120.0}, false, std::nullopt, 2},
        ChannelInfo{"mac.network", "network.rate", "Network traffic", "KB/s", std::nullopt, true, 50.0, 1},
    };
}

void SystemReader::start(EmitCallback emit) {
    std::weak_ptr<SystemReader> weak = weak_from_this();
    poller.start(0.5, [weak, emit = std::move(emit)] {
        if (auto self = weak.lock()) self->tick(emit);
    });
}

void SystemReader::stop() { poller.stop(); }

void SystemReader::tick(const EmitCallback& emit) {
    emit("mac.thermal", static_cast<double>(sources_->thermalState()) / 3.0);
    sampleCpu(emit);
    if (auto level = sources_->memoryLevel()) emit("mac.memory", 1.0 - *level / 100.0);
    if (auto idle = sources_->idleSeconds()) emit("mac.idle", *idle);
    sampleNetwork(emit);
}

void SystemReader::sampleCpu(const EmitCallback& emit) {
    auto ticks = sources_->cpuTicks();
    if (!ticks) return;
    const std::uint64_t busy = ticks->user + ticks->system + ticks->nice;
    const std::uint64_t total = busy + ticks->idle;
    std::optional<double> load;
    if (lastTicks && total > lastTicks->second && busy >= lastTicks->first) {
        load = static_cast<double>(busy - lastTicks->first) / static_cast<double>(total - lastTicks->second);
    }
    lastTicks = std::pair{busy, total};
    if (load) emit("mac.cpu", *load);
}

void SystemReader::sampleNetwork(const EmitCallback& emit) {
    if (!sources_->links(links_) || links_.empty()) return;
    const std::uint64_t sum = sumInterfaceBytes(links_);
    const double now = sources_->uptime();
    std::optional<double> rate;
    if (lastBytes && sum >= lastBytes->first && now > lastBytes->second) {
        rate = static_cast<double>(sum - lastBytes->first) / (now - lastBytes->second) * (1.0 / 1024.0);
    }
    lastBytes = std::pair{sum, now};
    if (rate) emit("mac.network", *rate);
}

}  // namespace tonavirk
