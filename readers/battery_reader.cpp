// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/battery_reader.h"

#include <cmath>

#include "base/channel_ids.h"
#include "bridge/channel_catalogue.h"

namespace tonavirk {

// The constructor is private, so the shared_ptr is built from new rather than make_shared.
std::shared_ptr<BatteryReader> BatteryReader::create(std::unique_ptr<BatterySource> source) {
    return std::shared_ptr<BatteryReader>(new BatteryReader(std::move(source)));
}

BatteryReader::BatteryReader(std::unique_ptr<BatterySource> source)
    : PolledReader(pollInterval(channel_id::battery)), source_(std::move(source)) {
    // Channels are listed only for a source that has a battery; otherwise this constructor leaves
    // channels_ untouched.
    if (!source_ || !source_->hasBattery()) return;
    channels_ = {catalogued(channel_id::battery), catalogued(channel_id::batteryTemp),
                 catalogued(channel_id::batteryPower), catalogued(channel_id::charging)};
}

void BatteryReader::tick(const EmitCallback& emit) {
    // Without a battery nothing can be read, though the timer runs while started.
    if (!source_ || !source_->hasBattery()) return;
    const BatteryReading r = source_->read();
    if (r.percent) emit(channel_id::battery, *r.percent);
    if (r.celsius) emit(channel_id::batteryTemp, *r.celsius);
    // For example, 12 V and -1.5 A emit 18 W, since batteryPower takes the absolute product.
    if (auto watts = batteryPower(r)) emit(channel_id::batteryPower, *watts);
    // External power is emitted as 1 or 0, and only when the reading knows it.
    if (r.pluggedIn) emit(channel_id::charging, *r.pluggedIn ? 1.0 : 0.0);
}

}  // namespace tonavirk
