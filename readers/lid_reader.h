// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bridge/native_reader.h"
#include "readers/lid_source.h"
#include "readers/polled_reader.h"

namespace tonavirk {

// The angle carried by a feature report that came back with `length` bytes: bytes 1
// and 2, little-endian (byte 0 is the report id). Nothing for reports under 3 bytes.
std::optional<double> lidAngleFromReport(std::span<const std::uint8_t> buffer, std::size_t length);

// The opening angle of the display lid, thirty times a second.
class LidReader final : public PolledReader {
public:
    static constexpr std::uint8_t kReportId = 1;
    static constexpr std::size_t kReportSize = 8;

    static std::shared_ptr<LidReader> create(std::unique_ptr<LidSource> source);

    // Does nothing without a sensor; otherwise opens it and starts the ticks.
    void start(EmitCallback emit) override;

    // One reading. The poller calls it; tests may too, while stopped.
    void tick(const EmitCallback& emit) override;

private:
    explicit LidReader(std::unique_ptr<LidSource> source);

    std::unique_ptr<LidSource> source_;
};

}  // namespace tonavirk
