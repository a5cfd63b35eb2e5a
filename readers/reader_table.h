#pragma once

#include <memory>
#include <vector>

#include "bridge/native_reader.h"

namespace tonavirk {

// The app's readers in their fixed order: lid, HID events, battery, system, Wi-Fi, Bluetooth.
std::vector<std::shared_ptr<NativeReader>> makeReaderTable();

}  // namespace tonavirk
