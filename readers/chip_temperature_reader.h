// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "readers/chip_temperature_source.h"
#include "readers/polled_reader.h"

namespace tonavirk {

// The positions in `names` of the dies: the names holding "tdie" in any letter case,
// else every position.
std::vector<std::size_t> dieIndices(const std::vector<std::string>& names);

// The chip temperature from die readings: the largest strictly between 0 and 150 °C;
// nothing when none is (not-a-number readings never count).
std::optional<double> chipTemperature(const std::vector<double>& readings);

// The processor dies' temperature, twice a second: the dies are chosen by name once,
// when the reader is made. It ticks from start() to stop() even without a channel.
class ChipTemperatureReader final : public PolledReader {
public:
    static std::shared_ptr<ChipTemperatureReader> create(std::unique_ptr<ChipTemperatureSource> source);

    // One sample. The poller calls it; tests may too, while stopped.
    void tick(const EmitCallback& emit) override;

    // The source's inputs read as dies.
    const std::vector<std::size_t>& dies() const { return dies_; }

private:
    explicit ChipTemperatureReader(std::unique_ptr<ChipTemperatureSource> source);

    std::unique_ptr<ChipTemperatureSource> source_;
    std::vector<std::size_t> dies_;
};

}  // namespace tonavirk
