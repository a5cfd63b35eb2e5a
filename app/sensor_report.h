// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/reader_table.h"
#include "base/discovery.h"
#include "bridge/motion_reader.h"
#include "linux/system_root.h"

namespace tonavirk {

// One channel's line in `tonavirk --sensors`.
struct SensorRow {
    std::string id;
    std::string label;
    std::string reading;  // "45.0 °C", or "absent", "no reading", "on demand"
    std::string source;   // what it reads, or why it is absent
};

// The table, then what each source found and each decision it took (why a channel is
// absent is in the table), as printed.
std::string formatSensorReport(const std::vector<SensorRow>& rows, const std::vector<Discovery>& discoveries);

// A reading as the table shows it: one decimal, then the unit ("45.0 °C", "0.4").
std::string formatReading(double value, const std::optional<std::string>& unit);

// The IIO devices under `root` the motion tool could read: "iio:device0 (accel_3d): accelerometer".
std::vector<std::string> motionDevices(const SystemRoot& root = {});

// What the motion client would read here: the tool beside the app, the IIO devices.
Discovery motionDiscovery(const MotionReader& motion);

// One catalogue channel on this computer, as the sensor table and the motion client have it.
struct ChannelState {
    const ChannelInfo* info;  // the catalogue's
    bool offered = false;
    bool onDemand = false;  // read only while the page asks for it: Bluetooth's scan, motion
    std::string source;     // what it reads, or why it is absent
};

// Every catalogue channel, in the catalogue's order: offered by its line of the table with
// what its source reads, or absent with the reason its source gave. Asks each sensor's
// discovery once and appends them to `discoveries`, in the table's order.
std::vector<ChannelState> channelStates(const std::vector<Sensor>& sensors, const MotionReader& motion,
                                        std::vector<Discovery>& discoveries);

// Makes the readers (no window, no web view, no server), reads them for a moment and
// writes the report to `out`. Returns the process's exit status.
int runSensorReport(std::FILE* out, const std::string& version);

}  // namespace tonavirk
