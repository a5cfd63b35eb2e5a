// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/native_reader.h"
#include "readers/polled_reader.h"
#include "readers/system_source.h"

namespace tonavirk {

// The total of received and sent bytes over the link-layer entries that carry
// statistics, loopback-like interfaces ("lo*") left out.
std::uint64_t sumInterfaceBytes(const std::vector<LinkEntry>& entries);

// Thermal state, CPU load, memory in use, idle time and network traffic, twice a second.
class SystemReader final : public PolledReader {
public:
    // Nothing is probed here; the sources are first asked on the first tick.
    static std::shared_ptr<SystemReader> create(std::unique_ptr<SystemSources> sources);

    // One sample of every source. The poller calls it; tests may too, while stopped.
    void tick(const EmitCallback& emit) override;

private:
    explicit SystemReader(std::unique_ptr<SystemSources> sources);

    void sampleCpu(const EmitCallback& emit);
    void sampleNetwork(const EmitCallback& emit);

    std::optional<std::pair<std::uint64_t, std::uint64_t>> lastTicks_;  // busy, total
    std::optional<std::pair<std::uint64_t, double>> lastBytes_;         // bytes, time
    std::unique_ptr<SystemSources> sources_;
    std::vector<LinkEntry> links_;  // reused by every tick
};

}  // namespace tonavirk
