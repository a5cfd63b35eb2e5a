// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "readers/bluetooth_source.h"

namespace tonavirk {

class DBusService;

// BlueZ on the system bus: discovery of LE advertisements with every duplicate reported, on
// the default adapter (the first), and each device's RSSI from the objects BlueZ adds and
// their property changes. Every D-Bus call is sent without waiting for its answer. Those
// reports come by the thousand a second in a crowd, so they are read off a listening
// connection of their own in batches (DBusSignalStream), not one GDBus message each.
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
    // Whether BlueZ runs and which adapters it has, asked on the system bus (up to 2 s each call).
    Discovery discovery() const override;
    static std::string status();

    struct Core;

private:
    BusFactory factory_;
    std::function<double()> clock_;
    std::shared_ptr<Core> core_;
};

}  // namespace tonavirk
