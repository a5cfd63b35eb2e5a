// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <optional>

#include "bridge/native_reader.h"
#include "readers/battery_source.h"
#include "readers/polled_reader.h"

namespace tonavirk {

// Battery level, temperature, power draw and external power, once a second.
class BatteryReader final : public PolledReader {
public:
    static std::shared_ptr<BatteryReader> create(std::unique_ptr<BatterySource> source);

    // One reading of every property. The poller calls it; tests may too, while stopped.
    void tick(const EmitCallback& emit) override;

private:
    explicit BatteryReader(std::unique_ptr<BatterySource> source);

    std::unique_ptr<BatterySource> source_;
};

}  // namespace tonavirk
