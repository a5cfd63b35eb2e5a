#pragma once

#include <memory>
#include <vector>

#include "bridge/motion_client.h"
#include "bridge/native_reader.h"

namespace tonavirk {

// Where each reader meets the source it reads on this system: the one place that
// knows both the readers and their Linux sources.

// The app's readers in their fixed order: lid, HID events, battery, system, Wi-Fi, Bluetooth.
std::vector<std::shared_ptr<NativeReader>> makeReaderTable();

// The motion client the bridge talks to.
std::shared_ptr<MotionClient> makeMotionClient();

}  // namespace tonavirk
