// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/wifi_reader.h"

#include "base/channel_ids.h"
#include "bridge/channel_catalogue.h"

namespace tonavirk {

std::shared_ptr<WiFiReader> WiFiReader::create(std::unique_ptr<WiFiSource> source) {
    return std::shared_ptr<WiFiReader>(new WiFiReader(std::move(source)));
}

WiFiReader::WiFiReader(std::unique_ptr<WiFiSource> source)
    : PolledReader(pollInterval(channel_id::wifi)), source_(std::move(source)) {
    // Without a source or interface the reader declares no channels. hasInterface gives the same
    // answer for the source's whole life, so each tick makes the same check.
    if (!source_ || !source_->hasInterface()) return;
    channels_ = {catalogued(channel_id::wifi), catalogued(channel_id::wifiNoise)};
}

void WiFiReader::tick(const EmitCallback& emit) {
    if (!source_ || !source_->hasInterface()) return;
    const WiFiLevels levels = source_->read();
    // A level of 0 means no reading, so each channel is emitted only when it has one,
    // independently of the other.
    if (levels.signal != 0) emit(channel_id::wifi, levels.signal);
    if (levels.noise != 0) emit(channel_id::wifiNoise, levels.noise);
}

}  // namespace tonavirk
