// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/discovery.h"

namespace tonavirk {

// The ambient light sensors found when the source was made, in the order found.
// Reads come from the poller's queue: never two at once, but not always from the
// same thread.
class LightSource {
public:
    virtual ~LightSource() = default;

    // What the source looked for and found, and why it left out what it did: for the
    // log and `tonavirk --sensors`. Asked on the main thread, outside the ticks.
    virtual Discovery discovery() const { return {}; }

    // How many sensors there are; the same answer for the source's whole life.
    virtual std::size_t count() const = 0;
    // The sensor's own name ("als", "acpi-als"); empty when it has none.
    virtual std::string name(std::size_t sensor) const = 0;
    // Illuminance in lux now; nothing when the sensor does not read (or is no sensor).
    virtual std::optional<double> lux(std::size_t sensor) = 0;
};

}  // namespace tonavirk
