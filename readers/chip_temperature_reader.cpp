// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/chip_temperature_reader.h"

#include <algorithm>
#include <cctype>

#include "base/channel_ids.h"
#include "bridge/channel_catalogue.h"

namespace tonavirk {

// Gives the processor's die temperature. The constructor reads every input name once, and
// dieIndices narrows them to the "tdie" inputs, or keeps all of them when none match. Each tick
// reads those inputs, and chipTemperature emits the hottest plausible one. A source with no inputs
// leaves dies_ and the channel list empty, so ticks do nothing.
std::vector<std::size_t> dieIndices(const std::vector<std::string>& names) {
    std::vector<std::size_t> dies;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string lower = names[i];
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower.find("tdie") != std::string::npos) dies.push_back(i);
    }
    // When no name matches, every input counts: {"Core 0","Core 1"} gives {0,1}, while
    // {"Tdie","Tctl"} gives {0}.
    if (dies.empty()) {
        for (std::size_t i = 0; i < names.size(); ++i) dies.push_back(i);
    }
    return dies;
}

std::optional<double> chipTemperature(const std::vector<double>& readings) {
    std::optional<double> hottest;
    for (double value : readings) {
        // Comparisons with NaN are false, so it never passes.
        if (!(value > 0.0 && value < 150.0)) continue;
        if (!hottest || value > *hottest) hottest = value;
    }
    return hottest;
}

std::shared_ptr<ChipTemperatureReader> ChipTemperatureReader::create(std::unique_ptr<ChipTemperatureSource> source) {
    return std::shared_ptr<ChipTemperatureReader>(new ChipTemperatureReader(std::move(source)));
}

ChipTemperatureReader::ChipTemperatureReader(std::unique_ptr<ChipTemperatureSource> source)
    : PolledReader(pollInterval(channel_id::chipTemp)), source_(std::move(source)) {
    // A null source counts as having no inputs.
    const std::size_t count = source_ ? source_->count() : 0;
    if (count == 0) return;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back(source_->name(i));
    dies_ = dieIndices(names);
    channels_.push_back(catalogued(channel_id::chipTemp));
}

void ChipTemperatureReader::tick(const EmitCallback& emit) {
    if (dies_.empty()) return;
    std::vector<double> readings;
    readings.reserve(dies_.size());
    for (auto die : dies_) {
        // Inputs that do not read are skipped; if none reads, nothing is emitted this tick.
        if (auto value = source_->celsius(die)) readings.push_back(*value);
    }
    if (auto hottest = chipTemperature(readings)) emit(channel_id::chipTemp, *hottest);
}

}  // namespace tonavirk
