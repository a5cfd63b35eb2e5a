// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/light_reader.h"

#include "base/channel_ids.h"
#include "bridge/channel_catalogue.h"

namespace tonavirk {

// Emits ambient light from the source's first sensor. The channel is offered only when there is at
// least one sensor, and each tick reads sensor 0, emitting nothing when it does not read.
std::shared_ptr<LightReader> LightReader::create(std::unique_ptr<LightSource> source) {
    return std::shared_ptr<LightReader>(new LightReader(std::move(source)));
}

LightReader::LightReader(std::unique_ptr<LightSource> source)
    : PolledReader(pollInterval(channel_id::light)), source_(std::move(source)) {
    if (source_ && source_->count() > 0) channels_.push_back(catalogued(channel_id::light));
}

void LightReader::tick(const EmitCallback& emit) {
    if (channels_.empty()) return;
    if (auto lux = source_->lux(0)) emit(channel_id::light, *lux);
}

}  // namespace tonavirk
