// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/discovery.h"
#include "bridge/motion_reader.h"
#include "bridge/native_reader.h"

namespace tonavirk {

// Where each reader meets the source it reads on this system: the one place that
// knows both the readers and their Linux sources.

// One sensor as its table line makes it: its reader, and what its source found.
struct Sensor {
    std::string_view key{};  // the catalogue's reader name, the subject of its discovery
    std::shared_ptr<NativeReader> reader{};
    // Asks the source; it may look at the system bus, so it is asked only when wanted.
    std::function<Discovery()> discovery{};
    // Started only while the page runs (it scans the air): `--sensors` does not start it.
    bool onDemand = false;
};

// A line of the table: the key, and how its source and its reader are made.
struct SensorEntry {
    std::string_view key;
    Sensor (*make)();
    bool onDemand = false;
};

// The table, in the page's order. Every catalogue channel belongs to the line whose key
// is its reader, or to the motion client (reader "motion").
std::span<const SensorEntry> sensorTable();

// Every line of the table made. Nothing is logged.
std::vector<Sensor> makeSensors();

// The readers of every line, in the table's order. What their sources found is logged
// (see logDiscovery) when the "tonavirk" log domain's debug messages are shown.
std::vector<std::shared_ptr<NativeReader>> makeReaderTable();

// Each finding and decision as one debug message of the "tonavirk" log domain, shown with
// G_MESSAGES_DEBUG=tonavirk (or all).
void logDiscovery(const Discovery& discovery);

// The motion client the bridge talks to.
std::shared_ptr<MotionReader> makeMotionClient();

}  // namespace tonavirk
