// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/discovery.h"

namespace tonavirk {

// The processor's temperature inputs found when the source was made, in the order found.
// Reads come from the poller's queue: never two at once, but not always from the
// same thread.
class ChipTemperatureSource {
public:
    virtual ~ChipTemperatureSource() = default;

    // What the source looked for and found, and why it left out what it did: for the
    // log and `tonavirk --sensors`. Asked on the main thread, outside the ticks.
    virtual Discovery discovery() const { return {}; }

    // How many inputs there are; the same answer for the source's whole life.
    virtual std::size_t count() const = 0;
    // The input's name ("Tdie", "Core 0", "cpu0-thermal"); empty when it has none.
    virtual std::string name(std::size_t input) const = 0;
    // Degrees Celsius now; nothing when the input does not read (or is no input).
    virtual std::optional<double> celsius(std::size_t input) = 0;
};

}  // namespace tonavirk
