// SPDX-License-Identifier: GPL-3.0-or-later
// The Bluetooth path as it was before device signals were read off a listening connection of their own; the bench
// measures it beside today's.
#pragma once

#include <memory>
#include <vector>

#include "before/bluetooth_source.h"
#include "before/seen_devices.h"
#include "bridge/native_reader.h"
#include "readers/polled_reader.h"

namespace tonavirk::before {

// How many Bluetooth devices advertise nearby and how strong the nearest one is, once a second.
class BluetoothReader final : public PolledReader {
public:
    static std::shared_ptr<BluetoothReader> create(std::unique_ptr<BluetoothSource> source);

    void start(EmitCallback emit) override;
    void stop() override;

    // One count of the devices heard. The poller calls it; tests may too, while stopped.
    void tick(const EmitCallback& emit) override;

private:
    explicit BluetoothReader(std::unique_ptr<BluetoothSource> source);

    std::unique_ptr<BluetoothSource> source_;
    SeenDevices seen_;
    bool opened_ = false;  // touched on the owning thread only
};

}  // namespace tonavirk::before
