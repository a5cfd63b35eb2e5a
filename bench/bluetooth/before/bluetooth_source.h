// SPDX-License-Identifier: GPL-3.0-or-later
// The Bluetooth path as it was before device signals were read off a listening connection of their own; the bench
// measures it beside today's.
#pragma once

#include <functional>
#include <string>

namespace tonavirk::before {

// Bluetooth scanning for advertising devices. Every call is made on the reader's owning
// thread, except uptime(), which any thread may call. Never blocks on the radio or its daemon.
class BluetoothSource {
public:
    // A device heard: its identifier and its signal in dBm. Called on the source's own
    // thread, possibly right up to the source's destruction.
    using Discovered = std::function<void(const std::string& id, double rssi)>;

    virtual ~BluetoothSource() = default;

    // Begins watching, once: from now on every device report goes to `discovered`.
    virtual void open(Discovered discovered) = 0;
    // Scanning wanted: it runs whenever the adapter is powered on (now, or when it next comes on).
    virtual void startScan() = 0;
    // Scanning no longer wanted; stops it if it runs.
    virtual void stopScan() = 0;
    // Seconds on a clock that never jumps.
    virtual double uptime() = 0;
};

}  // namespace tonavirk::before
