// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/battery_reader.h"

#include "bridge/channel_catalogue.h"

namespace tonavirk {

std::shared_ptr<BatteryReader> BatteryReader::create(std::unique_ptr<BatterySource> source) {
    return std::shared_ptr<BatteryReader>(new BatteryReader(std::move(source)));
}

BatteryReader::BatteryReader(std::unique_ptr<BatterySource> source) : PolledReader(1.0), source_(std::move(source)) {
    if (!source_ || !source_->hasBattery()) return;
    channels_ = {catalogued("mac.battery"), catalogued("mac.batteryTemp"), catalogued("mac.batteryPower"),
                 catalogued("mac.charging")};
}

void BatteryReader::tick(const EmitCallback& emit) {
    // Without a battery nothing can be read, though the timer runs while started.
    if (!source_ || !source_->hasBattery()) return;
    const BatteryReading r = source_->read();
    if (r.percent) emit("mac.battery", *r.percent);
    if (r.celsius) emit("mac.batteryTemp", *r.celsius);
    if (auto watts = batteryPower(r)) emit("mac.batteryPower", *watts);
    if (r.pluggedIn) emit("mac.charging", *r.pluggedIn ? 1.0 : 0.0);
}

}  // namespace tonavirk
