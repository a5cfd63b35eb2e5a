// SPDX-License-Identifier: GPL-3.0-or-later
// The Bluetooth path as it was before device signals were read off a listening connection of their own; the bench
// measures it beside today's.
#pragma once

#include <functional>
#include <memory>

#include "before/bluetooth_source.h"

namespace tonavirk::before {

class DBusService;

// BlueZ on the system bus: discovery of LE advertisements with every duplicate reported, on
// the default adapter (the first), and each device's RSSI from the objects BlueZ adds and
// their property changes. Every D-Bus call is sent without waiting for its answer.
// Bluetooth off, no adapter, or no BlueZ: nothing is reported. BlueZ that comes back (or
// an adapter switched on again) is scanned again while scanning is wanted.
class BlueZBluetooth final : public BluetoothSource {
public:
    using BusFactory = std::function<std::shared_ptr<DBusService>()>;

    // `bus` is asked for the connection at open(); by default the system bus.
    // `clock` by default the monotonic clock (seconds since boot, not counting suspend).
    explicit BlueZBluetooth(BusFactory bus = {}, std::function<double()> clock = {});
    ~BlueZBluetooth() override;

    void open(Discovered discovered) override;
    void startScan() override;
    void stopScan() override;
    double uptime() override;

    struct Core;

private:
    BusFactory factory_;
    std::function<double()> clock_;
    std::shared_ptr<Core> core_;
};

}  // namespace tonavirk::before
