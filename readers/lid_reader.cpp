// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/lid_reader.h"

#include <array>

#include "base/channel_ids.h"
#include "bridge/channel_catalogue.h"

namespace tonavirk {

// Reads the lid's opening angle, either straight from an angle sensor or from an HID feature
// report. The constructor offers the channel only when the source has a sensor. start() opens the
// sensor on every start before polling, and each tick chooses the read by the sensor kind.
std::optional<double> lidAngleFromReport(std::span<const std::uint8_t> buffer, std::size_t length) {
    if (length < 3 || buffer.size() < 3) return std::nullopt;
    // Little-endian: bytes {1, 0x2C, 0x01} give 0x2C + (0x01 << 8) = 300.
    const unsigned angle = static_cast<unsigned>(buffer[1]) | (static_cast<unsigned>(buffer[2]) << 8);
    return static_cast<double>(angle);
}

std::shared_ptr<LidReader> LidReader::create(std::unique_ptr<LidSource> source) {
    return std::shared_ptr<LidReader>(new LidReader(std::move(source)));
}

LidReader::LidReader(std::unique_ptr<LidSource> source)
    : PolledReader(pollInterval(channel_id::lid)), source_(std::move(source)) {
    if (!source_ || source_->kind() == LidSensorKind::none) return;
    channels_ = {catalogued(channel_id::lid)};
}

void LidReader::start(EmitCallback emit) {
    // Without a sensor no polling starts at all, so this reader never ticks with an empty channel
    // list.
    if (channels_.empty()) return;
    source_->open();
    startPolling(std::move(emit));
}

void LidReader::tick(const EmitCallback& emit) {
    if (channels_.empty()) return;
    if (source_->kind() == LidSensorKind::angle) {
        if (auto angle = source_->angle()) emit(channel_id::lid, *angle);
        return;
    }
    std::array<std::uint8_t, kReportSize> buffer{};
    auto length = source_->featureReport(kReportId, buffer);
    // A failed request emits nothing for this tick.
    if (!length) return;
    if (auto angle = lidAngleFromReport(buffer, *length)) emit(channel_id::lid, *angle);
}

}  // namespace tonavirk
