// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/reader_table.h"

#include <glib.h>

#include "app/bundle.h"
#include "linux/bluez.h"
#include "linux/hidraw_lid.h"
#include "linux/hwmon_temperatures.h"
#include "linux/idle_time.h"
#include "linux/iio_light.h"
#include "linux/iio_motion.h"
#include "linux/pkexec_launcher.h"
#include "linux/power_supply_battery.h"
#include "linux/proc_net_wireless.h"
#include "linux/system_sources.h"
#include "motion/motion_helper.h"
#include "readers/battery_reader.h"
#include "readers/bluetooth_reader.h"
#include "readers/chip_temperature_reader.h"
#include "readers/lid_reader.h"
#include "readers/light_reader.h"
#include "readers/system_reader.h"
#include "readers/wifi_reader.h"

namespace tonavirk {

ReaderTable makeReaderTableWithDiscoveries() {
    ReaderTable table;
    // Each source says what it found before its reader takes it over.
    auto lid = std::make_unique<HidrawLid>();
    auto light = std::make_unique<IioLight>();
    auto chipTemperature = std::make_unique<HwmonTemperatures>();
    auto battery = std::make_unique<PowerSupplyBattery>();
    auto wifi = std::make_unique<ProcNetWireless>();
    table.discoveries = {lid->discovery(), light->discovery(), chipTemperature->discovery(), battery->discovery(),
                         wifi->discovery()};
    // Its source is found while it runs: asked again for the report.
    auto idle = std::make_shared<IdleTime>();
    table.idleDiscovery = [idle] { return idle->discovery(); };
    LinuxSystemSources::Overrides system;
    system.idleSeconds = [idle] { return idle->seconds(); };
    auto linuxSourcesSharingIdleTime = std::make_unique<LinuxSystemSources>(SystemRoot{}, std::move(system));
    table.readers = {
        LidReader::create(std::move(lid)),                             // lid
        LightReader::create(std::move(light)),                         // light
        ChipTemperatureReader::create(std::move(chipTemperature)),     // chip temperature
        BatteryReader::create(std::move(battery)),                     // battery
        SystemReader::create(std::move(linuxSourcesSharingIdleTime)),  // system
        WiFiReader::create(std::move(wifi)),                           // Wi-Fi
        BluetoothReader::create(std::make_unique<BlueZBluetooth>()),   // Bluetooth
    };
    return table;
}

std::vector<std::shared_ptr<NativeReader>> makeReaderTable() {
    auto table = makeReaderTableWithDiscoveries();
    for (const auto& discovery : table.discoveries) logDiscovery(discovery);
    return std::move(table.readers);
}

void logDiscovery(const Discovery& d) {
    const char* subject = d.subject.c_str();
    for (const auto& note : d.notes) g_log("tonavirk", G_LOG_LEVEL_DEBUG, "%s: %s", subject, note.c_str());
    for (const auto& f : d.found) {
        g_log("tonavirk", G_LOG_LEVEL_DEBUG, "%s: reads %s at %s%s%s%s", subject, f.name.c_str(), f.path.c_str(),
              f.driver.empty() ? "" : " (driver ", f.driver.c_str(), f.driver.empty() ? "" : ")");
    }
    if (!d.absent.empty()) g_log("tonavirk", G_LOG_LEVEL_DEBUG, "no %s: %s", subject, d.absent.c_str());
}

std::shared_ptr<MotionClient> makeMotionClient() {
    // tonavirk-motion beside the app, started through pkexec; no tool: motion is not available.
    // No accelerometer or gyroscope: no password is asked for, the page is told why.
    auto tool = auxiliaryExecutable("tonavirk-motion");
    return MotionHelper::create(tool ? tool->string() : std::string(), std::make_shared<PkexecLauncher>(),
                                [] { return missingMotionSensor(); });
}

}  // namespace tonavirk
