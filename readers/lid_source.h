// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/discovery.h"

namespace tonavirk {

// How the machine's lid sensor gives its angle; settled when the source is made.
enum class LidSensorKind {
    none,           // no lid sensor
    featureReport,  // an HID device answering feature reports
    angle,          // a sensor that reports the angle in degrees itself
};

// The lid sensor found on this machine. open() is called on the reader's owning
// thread; the reads on the poller's queue, one at a time.
class LidSource {
public:
    virtual ~LidSource() = default;

    // What the source looked for and found, and why it left out what it did: for the
    // log and `tonavirk --sensors`. Asked on the main thread, outside the ticks.
    virtual Discovery discovery() const { return {}; }

    virtual LidSensorKind kind() const = 0;
    // Gets the sensor ready for the reads that follow; called at every start. A
    // failure shows only as failing reads.
    virtual void open() = 0;
    // Asks for feature report `reportId` into `buffer` (its first byte carries the id
    // in and out). The number of bytes the device gave back, or nothing when the
    // request failed.
    virtual std::optional<std::size_t> featureReport(std::uint8_t reportId, std::span<std::uint8_t> buffer) = 0;
    // The angle in degrees from a sensor that gives it directly; nothing when it does not read.
    virtual std::optional<double> angle() = 0;
};

}  // namespace tonavirk
