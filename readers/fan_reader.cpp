// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/fan_reader.h"

#include "base/channel_ids.h"
#include "bridge/channel_catalogue.h"

namespace tonavirk {

// Reports the fastest fan. The channel is offered only when the source has a fan. Each tick
// gathers every fan's rpm into a reused buffer and emits the largest reading in range.
std::optional<double> fanSpeed(const std::vector<double>& rpms) {
    std::optional<double> fastest;
    for (double rpm : rpms) {
        // Comparisons with NaN are false, so it never passes.
        if (!(rpm >= 0.0 && rpm <= 30000.0)) continue;
        if (!fastest || rpm > *fastest) fastest = rpm;
    }
    return fastest;
}

std::shared_ptr<FanReader> FanReader::create(std::unique_ptr<FanSource> source) {
    return std::shared_ptr<FanReader>(new FanReader(std::move(source)));
}

FanReader::FanReader(std::unique_ptr<FanSource> source)
    : PolledReader(pollInterval(channel_id::fanSpeed)), source_(std::move(source)) {
    if (source_ && source_->count() > 0) channels_.push_back(catalogued(channel_id::fanSpeed));
}

void FanReader::tick(const EmitCallback& emit) {
    // An empty channel list means there is no source or no fan, so source_ is never touched.
    if (channels_.empty()) return;
    readings_.clear();
    for (std::size_t i = 0; i < source_->count(); ++i) {
        if (auto rpm = source_->rpm(i)) readings_.push_back(*rpm);
    }
    if (auto speed = fanSpeed(readings_)) emit(channel_id::fanSpeed, *speed);
}

}  // namespace tonavirk
