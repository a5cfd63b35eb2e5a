// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/discovery.h"

namespace tonavirk {

// Signal and noise of the Wi-Fi interface, whole dBm; 0 means no reading.
struct WiFiLevels {
    int signal = 0;
    int noise = 0;
};

// The machine's Wi-Fi interface, taken once when the source is made.
// read() is called from one thread at a time.
class WiFiSource {
public:
    virtual ~WiFiSource() = default;

    // What the source looked for and found, and why it left out what it did: for the
    // log and `tonavirk --sensors`. Asked on the main thread, outside the ticks.
    virtual Discovery discovery() const { return {}; }

    // Whether the machine has a Wi-Fi interface; the same answer for the source's whole life.
    virtual bool hasInterface() const = 0;
    virtual WiFiLevels read() = 0;
};

}  // namespace tonavirk
