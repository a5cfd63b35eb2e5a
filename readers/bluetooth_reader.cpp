// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/bluetooth_reader.h"

#include "base/channel_ids.h"
#include "bridge/channel_catalogue.h"

namespace tonavirk {

// Tracks nearby Bluetooth advertisers. Reports from the source's own threads are stored in seen_,
// and each poll tick ages that table and emits how many devices remain and the strongest signal
// among them. start() opens the source only on the first call, then turns listening on and asks
// for a scan before it starts polling. stop() ends polling, stops the scan and turns listening
// off.
std::shared_ptr<BluetoothReader> BluetoothReader::create(std::unique_ptr<BluetoothSource> source) {
    return std::shared_ptr<BluetoothReader>(new BluetoothReader(std::move(source)));
}

BluetoothReader::BluetoothReader(std::unique_ptr<BluetoothSource> source)
    : PolledReader(pollInterval(channel_id::btDevices)),
      source_(std::move(source)),
      seen_([s = source_.get()] { return s->uptime(); }) {
    channels_ = {catalogued(channel_id::btDevices), catalogued(channel_id::btNearest)};
}

void BluetoothReader::start(EmitCallback emit) {
    if (!opened_) {
        opened_ = true;
        // The report callback holds the reader only weakly, so reports that arrive after the
        // reader is gone are dropped instead of keeping it alive.
        std::weak_ptr<BluetoothReader> weak = std::static_pointer_cast<BluetoothReader>(shared_from_this());
        source_->open([weak](std::string_view id, double rssi) {
            if (auto self = weak.lock()) self->seen_.record(id, rssi);
        });
    }
    seen_.listen(true);
    source_->startScan();
    startPolling(std::move(emit));
}

void BluetoothReader::stop() {
    stopPolling();
    if (opened_) source_->stopScan();
    // Another program may keep a scan going: what it hears now is not ours to keep.
    seen_.listen(false);
}

void BluetoothReader::tick(const EmitCallback& emit) {
    const auto summary = seen_.age();
    emit(channel_id::btDevices, static_cast<double>(summary.count));
    // Nearest is the largest rssi, and dBm values are negative: of -40 and -70, -40 is emitted.
    if (summary.nearest) emit(channel_id::btNearest, *summary.nearest);
}

}  // namespace tonavirk
