// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/sensor_report.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "app/bundle.h"
#include "app/reader_table.h"
#include "bridge/channel_catalogue.h"
#include "linux/iio_motion.h"

namespace tonavirk {

namespace {

// Characters, not bytes: "°" and "–" take one column.
std::size_t width(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string padded(const std::string& text, std::size_t columns) {
    const std::size_t w = width(text);
    return text + std::string(w < columns ? columns - w : 1, ' ');
}

// The channels each reader may offer, for naming the ones it did not; with the discovery
// that says why (an index into ReaderTable::discoveries).
struct Expected {
    const char* id;
    std::size_t discovery;
};
constexpr Expected kExpected[] = {
    {"mac.lid", 0},          {"mac.light", 1},    {"mac.chipTemp", 2}, {"mac.battery", 3},   {"mac.batteryTemp", 3},
    {"mac.batteryPower", 3}, {"mac.charging", 3}, {"mac.wifi", 4},     {"mac.wifiNoise", 4},
};

// Where the channels that every computer has come from.
const std::map<std::string, std::string> kSystemSources = {
    {"mac.thermal", "thermal zones in /sys/class/thermal, against their trip points"},
    {"mac.cpu", "/proc/stat"},
    {"mac.memory", "/proc/meminfo (MemAvailable of MemTotal)"},
    {"mac.network", "link counters over netlink"},
};

std::string foundText(const Discovery& d) {
    std::string names, drivers;
    for (const auto& f : d.found) {
        names += (names.empty() ? "" : ", ") + f.name;
        if (!f.driver.empty() && drivers.find(f.driver) == std::string::npos) {
            drivers += (drivers.empty() ? "" : ", ") + f.driver;
        }
    }
    return drivers.empty() ? names : names + " (" + drivers + ")";
}

// BlueZ on the system bus: whether it runs and which adapters it has.
std::string bluetoothStatus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        std::string text = std::string("no system bus: ") + (error ? error->message : "unknown error");
        g_clear_error(&error);
        return text;
    }
    std::string text;
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.bluez"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    gboolean running = FALSE;
    if (owned) {
        g_variant_get(owned, "(b)", &running);
        g_variant_unref(owned);
    }
    g_clear_error(&error);
    if (!running) {
        text = "BlueZ (org.bluez) is not running on the system bus: start bluetooth.service";
    } else {
        GVariant* objects = g_dbus_connection_call_sync(bus, "org.bluez", "/", "org.freedesktop.DBus.ObjectManager",
                                                        "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                                                        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        std::string adapters;
        if (objects) {
            GVariantIter* iter = nullptr;
            const char* path = nullptr;
            GVariant* interfaces = nullptr;
            g_variant_get(objects, "(a{oa{sa{sv}}})", &iter);
            while (g_variant_iter_next(iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
                if (GVariant* adapter = g_variant_lookup_value(interfaces, "org.bluez.Adapter1", nullptr)) {
                    gboolean powered = FALSE;
                    g_variant_lookup(adapter, "Powered", "b", &powered);
                    const std::string name = path;
                    adapters += (adapters.empty() ? "" : ", ") + name.substr(name.rfind('/') + 1) +
                                (powered ? " powered" : " off");
                    g_variant_unref(adapter);
                }
                g_variant_unref(interfaces);
            }
            g_variant_iter_free(iter);
            g_variant_unref(objects);
        }
        g_clear_error(&error);
        text = adapters.empty() ? "BlueZ runs but has no adapter"
                                : "BlueZ, adapter " + adapters + "; scans while the page runs";
    }
    g_object_unref(bus);
    return text;
}

// The first value of each channel, from the readers' own threads.
class FirstReadings {
public:
    void add(const std::string& id, double value) {
        std::lock_guard lock(mutex_);
        if (values_.emplace(id, value).second) changed_.notify_all();
    }
    // Waits until every one of `ids` has a value, or `patience` is over.
    std::map<std::string, double> wait(const std::vector<std::string>& ids, std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, patience, [&] {
            for (const auto& id : ids) {
                if (!values_.count(id)) return false;
            }
            return true;
        });
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, double> values_;
};

}  // namespace

std::string formatReading(double value, const std::optional<std::string>& unit) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return unit ? std::string(text) + " " + *unit : std::string(text);
}

std::vector<std::string> motionDevices(const SystemRoot& root) {
    // By the tool's rules, as the app looks before it asks for a password.
    std::vector<std::string> found;
    for (const auto& sensor : findMotionSensors(root)) {
        const std::string who = sensor.device + " (" + (sensor.name.empty() ? "no name" : sensor.name) + ")";
        if (sensor.accelerometer) found.push_back(who + ": accelerometer");
        if (sensor.gyroscope) found.push_back(who + ": gyroscope");
    }
    return found;
}

std::string formatSensorReport(const std::vector<SensorRow>& rows, const std::vector<Discovery>& discoveries) {
    std::size_t idWidth = width("Channel"), labelWidth = width("Name"), readingWidth = width("First reading");
    for (const auto& row : rows) {
        idWidth = std::max(idWidth, width(row.id));
        labelWidth = std::max(labelWidth, width(row.label));
        readingWidth = std::max(readingWidth, width(row.reading));
    }
    idWidth += 2;
    labelWidth += 2;
    readingWidth += 2;
    std::string out =
        padded("Channel", idWidth) + padded("Name", labelWidth) + padded("First reading", readingWidth) + "Source\n";
    for (const auto& row : rows) {
        out += padded(row.id, idWidth) + padded(row.label, labelWidth) + padded(row.reading, readingWidth) +
               row.source + "\n";
    }
    std::string found, decisions;
    for (const auto& d : discoveries) {
        for (const auto& f : d.found) {
            found += "  " + d.subject + ": " + f.name + "  " + f.path;
            found += (f.driver.empty() ? "" : "  " + f.driver) + "\n";
        }
        for (const auto& note : d.notes) decisions += "  " + d.subject + ": " + note + "\n";
    }
    if (!found.empty()) out += "\nFound (what is read, the file, the driver):\n" + found;
    if (!decisions.empty()) out += "\nDecisions:\n" + decisions;
    return out;
}

int runSensorReport(std::FILE* out, const std::string& version) {
    auto table = makeReaderTableWithDiscoveries();
    auto& readers = table.readers;
    // Bluetooth would scan the air: it is asked about, not started.
    const std::size_t bluetooth = readers.size() - 1;

    std::vector<std::string> waited;
    for (std::size_t r = 0; r < bluetooth; ++r) {
        for (const auto& c : readers[r]->channels()) {
            // Not every battery has a temperature, nor every adapter a noise level: waited for, within reason.
            waited.push_back(c.id);
        }
    }
    // Shared with the callbacks: a tick already under way when its reader stops still emits.
    auto first = std::make_shared<FirstReadings>();
    for (std::size_t r = 0; r < bluetooth; ++r) {
        readers[r]->start([first](const std::string& id, double value) { first->add(id, value); });
    }
    // CPU load and network traffic need two samples half a second apart.
    const auto values = first->wait(waited, std::chrono::milliseconds(2500));
    for (std::size_t r = 0; r < bluetooth; ++r) readers[r]->stop();

    std::map<std::string, const ChannelInfo*> offered;
    for (const auto& reader : readers) {
        for (const auto& c : reader->channels()) offered[c.id] = &c;
    }
    const auto readingOf = [&](const ChannelInfo& c) {
        auto v = values.find(c.id);
        return v == values.end() ? std::string("no reading") : formatReading(v->second, c.unit);
    };

    std::vector<SensorRow> rows;
    const auto& d = table.discoveries;
    for (const auto& e : kExpected) {
        auto c = offered.find(e.id);
        if (c == offered.end()) {
            rows.push_back({e.id, catalogued(e.id).label, "absent", d[e.discovery].absent});
        } else {
            rows.push_back({e.id, c->second->label, readingOf(*c->second), foundText(d[e.discovery])});
        }
    }
    // The rest before Bluetooth are the system reader's, wherever it stands in the table.
    const auto isExpected = [](const std::string& id) {
        for (const auto& e : kExpected) {
            if (id == e.id) return true;
        }
        return false;
    };
    auto discoveries = table.discoveries;
    discoveries.push_back(table.idleDiscovery());
    const Discovery& idle = discoveries.back();
    for (std::size_t r = 0; r < bluetooth; ++r) {
        for (const auto& c : readers[r]->channels()) {
            if (isExpected(c.id)) continue;
            std::string source = kSystemSources.count(c.id) ? kSystemSources.at(c.id) : "";
            if (c.id == "mac.idle") source = idle.found.empty() ? "none: " + idle.absent : foundText(idle);
            rows.push_back({c.id, c.label, readingOf(c), source});
        }
    }
    const std::string bt = bluetoothStatus();
    for (const auto& c : readers[bluetooth]->channels()) rows.push_back({c.id, c.label, "on demand", bt});

    auto motion = makeMotionClient();
    std::string motionSource;
    if (!motion->available()) {
        motionSource = "absent: tonavirk-motion is not beside the app";
    } else {
        const auto devices = motionDevices();
        std::string list;
        for (const auto& dev : devices) list += (list.empty() ? "" : ", ") + dev;
        motionSource = "tonavirk-motion through pkexec when motion is switched on; " +
                       (devices.empty() ? std::string("no accelerometer or gyroscope in /sys/bus/iio/devices") : list);
    }
    for (const auto& c : motion->channels()) rows.push_back({c.id, c.label, "on demand", motionSource});

    std::fprintf(out, "Tonavirk %s: the sensors on this computer\n\n%s", version.c_str(),
                 formatSensorReport(rows, discoveries).c_str());
    std::fflush(out);
    return 0;
}

}  // namespace tonavirk
