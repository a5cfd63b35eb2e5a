// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/reader_table.h"

#include <glib.h>

#include "app/bundle.h"
#include "base/channel_ids.h"
#include "linux/bluez.h"
#include "linux/hidraw_lid.h"
#include "linux/hwmon_fans.h"
#include "linux/hwmon_temperatures.h"
#include "linux/idle_time.h"
#include "linux/iio_light.h"
#include "linux/iio_motion.h"
#include "linux/pkexec_launcher.h"
#include "linux/power_supply_battery.h"
#include "linux/proc_net_wireless.h"
#include "linux/system_sources.h"
#include "motion/motion_client.h"
#include "readers/battery_reader.h"
#include "readers/bluetooth_reader.h"
#include "readers/chip_temperature_reader.h"
#include "readers/fan_reader.h"
#include "readers/lid_reader.h"
#include "readers/light_reader.h"
#include "readers/system_reader.h"
#include "readers/wifi_reader.h"

namespace tonavirk {

namespace {

// The source made first, so that what it found can be asked after its reader owns it.
template <class Reader, class Source>
Sensor sensor() {
    auto source = std::make_unique<Source>();
    const Source* asked = source.get();
    auto reader = Reader::create(std::move(source));
    return {.reader = reader, .discovery = [reader, asked] { return asked->discovery(); }};
}

constexpr SensorEntry kSensors[] = {
    {sensor_key::lid, sensor<LidReader, HidrawLid>},
    {sensor_key::light, sensor<LightReader, IioLight>},
    {sensor_key::chipTemperature, sensor<ChipTemperatureReader, HwmonTemperatures>},
    {sensor_key::fan, sensor<FanReader, HwmonFans>},
    {sensor_key::battery, sensor<BatteryReader, PowerSupplyBattery>},
    {sensor_key::system, sensor<SystemReader, LinuxSystemSources>},
    {sensor_key::wifi, sensor<WiFiReader, ProcNetWireless>},
    {sensor_key::bluetooth, sensor<BluetoothReader, BlueZBluetooth>, true},
};

}  // namespace

std::span<const SensorEntry> sensorTable() {
    return kSensors;
}

std::vector<Sensor> makeSensors() {
    std::vector<Sensor> sensors;
    for (const auto& entry : sensorTable()) {
        auto made = entry.make();
        made.key = entry.key;
        made.onDemand = entry.onDemand;
        // The key is the subject, whatever the source calls itself.
        made.discovery = [ask = std::move(made.discovery), key = entry.key] {
            auto d = ask();
            d.subject = key;
            return d;
        };
        sensors.push_back(std::move(made));
    }
    return sensors;
}

std::vector<std::shared_ptr<NativeReader>> makeReaderTable() {
    std::vector<std::shared_ptr<NativeReader>> readers;
    // Bluetooth's answer costs a call on the system bus: asked only when it will be shown.
    const bool logged = !g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, "tonavirk");
    for (auto& sensor : makeSensors()) {
        if (logged) logDiscovery(sensor.discovery());
        readers.push_back(std::move(sensor.reader));
    }
    return readers;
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

std::shared_ptr<MotionReader> makeMotionClient() {
    // tonavirk-motion beside the app, started through pkexec; no tool: motion is not available.
    // No accelerometer or gyroscope: no password is asked for, the page is told why.
    auto tool = auxiliaryExecutable("tonavirk-motion");
    return MotionClient::create(tool ? tool->string() : std::string(), std::make_shared<PkexecLauncher>(),
                                [] { return missingMotionSensor(); });
}

}  // namespace tonavirk
