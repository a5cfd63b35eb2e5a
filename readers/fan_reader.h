// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "readers/fan_source.h"
#include "readers/polled_reader.h"

namespace tonavirk {

// The fan speed from the fans' readings: the fastest, in rpm. A stopped fan reads 0; a
// reading above 30,000 rpm is a driver's "no reading" (65535 and the like), never a fan.
std::optional<double> fanSpeed(const std::vector<double>& rpms);

// The fastest fan's speed, once a second. Offers its channel when the machine has a fan.
class FanReader final : public PolledReader {
public:
    static std::shared_ptr<FanReader> create(std::unique_ptr<FanSource> source);

    // One sample. The poller calls it; tests may too, while stopped.
    void tick(const EmitCallback& emit) override;

private:
    explicit FanReader(std::unique_ptr<FanSource> source);

    std::unique_ptr<FanSource> source_;
    std::vector<double> readings_;  // reused by every tick
};

}  // namespace tonavirk
