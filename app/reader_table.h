// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/discovery.h"
#include "bridge/motion_client.h"
#include "bridge/native_reader.h"

namespace tonavirk {

// Where each reader meets the source it reads on this system: the one place that
// knows both the readers and their Linux sources.

// The app's readers in their fixed order: lid, light, chip temperature, battery,
// system, Wi-Fi, Bluetooth.
// What their sources found is logged (see logDiscovery).
std::vector<std::shared_ptr<NativeReader>> makeReaderTable();

// The readers as makeReaderTable makes them, with what their sources found: lid, light,
// chip temperature, battery, Wi-Fi. Nothing is logged.
struct ReaderTable {
    std::vector<std::shared_ptr<NativeReader>> readers;
    std::vector<Discovery> discoveries;
    // Idle time's source, as of the last reading (the system reader's).
    std::function<Discovery()> idleDiscovery;
};
ReaderTable makeReaderTableWithDiscoveries();

// Each finding and decision as one debug message of the "tonavirk" log domain, shown with
// G_MESSAGES_DEBUG=tonavirk (or all).
void logDiscovery(const Discovery& discovery);

// The motion client the bridge talks to.
std::shared_ptr<MotionClient> makeMotionClient();

}  // namespace tonavirk
