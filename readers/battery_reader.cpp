// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/battery_reader.h"

#include <cmath>

#include "bridge/channel_catalogue.h"

namespace tonavirk {

std::optional<double> batteryLevel(std::optional<std::int64_t> current, std::optional<std::int64_t> maximum) {
    if (!current || !maximum || *maximum < 1) return std::nullopt;
    if (*maximum == 100) return static_cast<double>(*current);
    return static_cast<double>(*current) * 100.0 / static_cast<double>(*maximum);
}

std::int32_t lowAmperage(std::int64_t amperage) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(amperage)));
}

std::optional<double> batteryPower(const BatteryProperties& p) {
    if (!p.voltage) return std::nullopt;
    auto amperage = p.instantAmperage ? p.instantAmperage : p.amperage;
    if (!amperage) return std::nullopt;
    const double volts = static_cast<double>(*p.voltage) / 1000.0;
    const double amps = static_cast<double>(lowAmperage(*amperage)) / 1000.0;
    return std::fabs(volts * amps);
}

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
    const BatteryProperties p = source_->read();
    if (auto level = batteryLevel(p.currentCapacity, p.maxCapacity)) emit("mac.battery", *level);
    if (p.temperature) emit("mac.batteryTemp", static_cast<double>(*p.temperature) / 100.0);
    if (auto watts = batteryPower(p)) emit("mac.batteryPower", *watts);
    if (p.externalConnected) emit("mac.charging", *p.externalConnected ? 1.0 : 0.0);
}

}  // namespace tonavirk
