#include "app/reader_table.h"

#include "platform/linux_battery_source.h"
#include "platform/linux_bluetooth_source.h"
#include "platform/linux_system_sources.h"
#include "platform/linux_wifi_source.h"
#include "readers/battery_reader.h"
#include "readers/bluetooth_reader.h"
#include "readers/system_reader.h"
#include "readers/wifi_reader.h"

namespace tonavirk {

std::vector<std::shared_ptr<NativeReader>> makeReaderTable() {
    // Readers not built yet stand as readers with no channels.
    return {
        EmptyReader::create(),                                              // lid
        EmptyReader::create(),                                              // HID events
        BatteryReader::create(std::make_unique<LinuxBatterySource>()),     // battery
        SystemReader::create(std::make_unique<LinuxSystemSources>()),      // system
        WiFiReader::create(std::make_unique<LinuxWiFiSource>()),           // Wi-Fi
        BluetoothReader::create(std::make_unique<LinuxBluetoothSource>()), // Bluetooth
    };
}

std::shared_ptr<MotionClient> makeMotionClient() { return MissingMotionClient::create(); }

}  // namespace tonavirk
