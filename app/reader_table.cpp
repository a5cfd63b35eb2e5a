#include "app/reader_table.h"

#include "motion/motion_helper.h"
#include "platform/bundle.h"
#include "platform/linux_battery_source.h"
#include "platform/linux_bluetooth_source.h"
#include "platform/linux_hid_event_source.h"
#include "platform/linux_lid_source.h"
#include "platform/linux_system_sources.h"
#include "platform/linux_wifi_source.h"
#include "platform/pkexec_launcher.h"
#include "readers/battery_reader.h"
#include "readers/bluetooth_reader.h"
#include "readers/hid_event_reader.h"
#include "readers/lid_reader.h"
#include "readers/system_reader.h"
#include "readers/wifi_reader.h"

namespace tonavirk {

std::vector<std::shared_ptr<NativeReader>> makeReaderTable() {
    return {
        LidReader::create(std::make_unique<LinuxLidSource>()),             // lid
        HIDEventReader::create(std::make_unique<LinuxHIDEventSource>()),   // HID events
        BatteryReader::create(std::make_unique<LinuxBatterySource>()),     // battery
        SystemReader::create(std::make_unique<LinuxSystemSources>()),      // system
        WiFiReader::create(std::make_unique<LinuxWiFiSource>()),           // Wi-Fi
        BluetoothReader::create(std::make_unique<LinuxBluetoothSource>()), // Bluetooth
    };
}

std::shared_ptr<MotionClient> makeMotionClient() {
    // tonavirk-motion beside the app, started through pkexec; no tool: motion is not available.
    auto tool = auxiliaryExecutable("tonavirk-motion");
    return MotionHelper::create(tool ? tool->string() : std::string(), std::make_shared<PkexecLauncher>());
}

}  // namespace tonavirk
