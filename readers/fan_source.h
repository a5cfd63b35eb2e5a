// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/discovery.h"

namespace tonavirk {

// The machine's fans found when the source was made, in the order found. Reads come from
// the poller's queue: never two at once, but not always from the same thread.
class FanSource {
public:
    virtual ~FanSource() = default;

    // What the source looked for and found, and why it left out what it did: for the
    // log and `tonavirk --sensors`. Asked on the main thread, outside the ticks.
    virtual Discovery discovery() const { return {}; }

    // How many fans there are; the same answer for the source's whole life.
    virtual std::size_t count() const = 0;
    // The fan's name ("Exhaust", "thinkpad"); empty when it has none.
    virtual std::string name(std::size_t fan) const = 0;
    // Revolutions per minute now; nothing when the fan does not read (or is no fan).
    virtual std::optional<double> rpm(std::size_t fan) = 0;
};

}  // namespace tonavirk
