// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <string_view>

#include "base/discovery.h"

namespace tonavirk {

// Bluetooth scanning for advertising devices. Every call is made on the reader's owning
// thread, except uptime(), which any thread may call. Never blocks on the radio or its daemon.
class BluetoothSource {
public:
    // A device heard: its identifier and its signal in dBm. Called on the source's own
    // threads, possibly right up to the source's destruction; `id` is borrowed for the call.
    using Discovered = std::function<void(std::string_view id, double rssi)>;

    virtual ~BluetoothSource() = default;

    // What the source looked for and found, and why it left out what it did: for the
    // log and `tonavirk --sensors`. Asked on the main thread, outside the ticks.
    virtual Discovery discovery() const { return {}; }

    // Begins watching, once: from now on every device report goes to `discovered`.
    virtual void open(Discovered discovered) = 0;
    // Scanning wanted: it runs whenever the adapter is powered on (now, or when it next comes on).
    virtual void startScan() = 0;
    // Scanning no longer wanted; stops it if it runs.
    virtual void stopScan() = 0;
    // Seconds on a clock that never jumps.
    virtual double uptime() = 0;
};

}  // namespace tonavirk
