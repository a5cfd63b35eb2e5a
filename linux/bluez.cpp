// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/bluez.h"

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "linux/dbus_service.h"
#include "linux/dbus_signal_stream.h"
#include "linux/sysfs.h"

namespace tonavirk {

namespace {

using namespace std::chrono_literals;

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr auto kTimeout = 5000ms;
// Every advertisement of a device in discovery is one of these, or the first for a device
// BlueZ had not heard; the bus sends only BlueZ's.
constexpr const char* kDeviceRssiRule =
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
    "path_namespace='/org/bluez',arg0='org.bluez.Device1'";
constexpr const char* kObjectAddedRule =
    "type='signal',sender='org.bluez',path='/',interface='org.freedesktop.DBus.ObjectManager',"
    "member='InterfacesAdded'";

// The RSSI in a property dictionary (a{sv}), when it has one.
std::optional<double> rssiIn(GVariant* properties) {
    gint16 rssi = 0;
    if (g_variant_lookup(properties, "RSSI", "n", &rssi)) return static_cast<double>(rssi);
    return std::nullopt;
}

std::optional<bool> poweredIn(GVariant* properties) {
    gboolean powered = FALSE;
    if (g_variant_lookup(properties, "Powered", "b", &powered)) return powered != FALSE;
    return std::nullopt;
}

}  // namespace

// Lives as long as the source and is the weak owner of every handler, which all run on the
// bus thread, but for the devices' RSSI changes, read on the stream's own thread; the mutex
// guards the state the bus thread's handlers share with start and stop.
struct BlueZBluetooth::Core : std::enable_shared_from_this<Core> {
    std::shared_ptr<DBusService> bus;
    std::vector<std::unique_ptr<DBusSubscription>> subscriptions;
    Discovered discovered;  // set once, before any handler can run
    // Ends before the rest of the core: its handler uses the core unguarded.
    std::unique_ptr<DBusSignalStream> rssiStream;

    std::mutex mutex;
    bool wanted = false;           // scanning asked for
    bool present = false;          // BlueZ has its name on the bus
    std::string adapter;           // the default adapter's path, empty without one
    bool powered = false;          // of that adapter
    bool starting = false;         // SetDiscoveryFilter and StartDiscovery on their way
    bool discovering = false;      // BlueZ holds a discovery session of ours
    std::uint64_t generation = 0;  // a new BlueZ, or a new adapter: earlier answers are stale
    std::uint64_t attempt = 0;     // the discovery start under way; older answers are stale

    // Whatever discovery we had or were starting is gone with BlueZ, the adapter or its power.
    // Called with the lock held.
    void forgetDiscovery() {
        starting = false;
        discovering = false;
        ++attempt;
    }

    void watch() {
        std::weak_ptr<Core> weak = weak_from_this();
        subscriptions.push_back(bus->watchName(kBluez, weak, [weak](bool up) {
            if (auto self = weak.lock()) self->onBluez(up);
        }));
        subscriptions.push_back(
            bus->subscribe({.sender = kBluez, .interface = kObjectManager, .member = "InterfacesRemoved"}, weak,
                           [weak](const DBusSignal& s) {
                               if (auto self = weak.lock()) self->onRemoved(s.parameters);
                           }));
        // Thousands a second in a crowd: read in place, in batches, off the bus thread.
        rssiStream = std::make_unique<DBusSignalStream>(
            bus->address(), std::vector<std::string>{kDeviceRssiRule, kObjectAddedRule},
            [this](const dbus_wire::Header& signal) { onStreamed(signal); });
        subscriptions.push_back(bus->subscribe(
            {.sender = kBluez, .interface = kProperties, .member = "PropertiesChanged", .arg0 = kAdapter}, weak,
            [weak](const DBusSignal& s) {
                if (auto self = weak.lock()) self->onAdapterChanged(s.path, s.parameters);
            }));
    }

    // On the stream's thread: devices are reported at once, adapters go to the bus thread.
    void onStreamed(const dbus_wire::Header& signal) {
        if (auto rssi = dbus_wire::deviceRssiChanged(signal)) return report(signal.path, *rssi);
        auto added = dbus_wire::bluezObjectAdded(signal);
        if (!added) return;
        if (added->device && added->rssi) report(added->path, *added->rssi);
        if (!added->adapter) return;
        std::weak_ptr<Core> weak = weak_from_this();
        bus->invoke(weak, [weak, path = std::string(added->path), powered = added->powered] {
            if (auto self = weak.lock()) {
                self->adapterAppeared(path, powered);
                self->scanIfDue();
            }
        });
    }

    void report(std::string_view path, double rssi) {
        // Called without the lock: the reader takes its own.
        discovered(path, rssi);
    }

    void onBluez(bool up) {
        {
            std::lock_guard lock(mutex);
            present = up;
            adapter.clear();
            powered = false;
            forgetDiscovery();
            ++generation;
        }
        if (up) fetchObjects();
    }

    void fetchObjects() {
        std::weak_ptr<Core> weak = weak_from_this();
        std::uint64_t asked;
        {
            std::lock_guard lock(mutex);
            asked = generation;
        }
        bus->callAsync({.destination = kBluez,
                        .path = "/",
                        .interface = kObjectManager,
                        .method = "GetManagedObjects",
                        .parameters = nullptr,
                        .replyType = "(a{oa{sa{sv}}})"},
                       kTimeout, weak, [weak, asked](Variant reply) {
                           if (auto self = weak.lock()) self->onObjects(reply.get(), asked);
                       });
    }

    void onObjects(GVariant* reply, std::uint64_t asked) {
        if (!reply) return;
        {
            std::lock_guard lock(mutex);
            if (asked != generation) return;
        }
        GVariant* objects = g_variant_get_child_value(reply, 0);
        GVariantIter iter;
        g_variant_iter_init(&iter, objects);
        const gchar* path;
        GVariant* interfaces;
        while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
            objectAppeared(path, interfaces);
            g_variant_unref(interfaces);
        }
        g_variant_unref(objects);
        scanIfDue();
    }

    void adapterAppeared(const std::string& path, bool on) {
        std::lock_guard lock(mutex);
        // The default adapter is the first one; BlueZ lists hci0 before hci1.
        if (adapter.empty() || path < adapter) {
            adapter = path;
            powered = on;
            forgetDiscovery();
            ++generation;
        }
    }

    // An object with its interfaces (a{sa{sv}}), from BlueZ's list.
    void objectAppeared(const std::string& path, GVariant* interfaces) {
        if (GVariant* adapterProps = g_variant_lookup_value(interfaces, kAdapter, G_VARIANT_TYPE("a{sv}"))) {
            adapterAppeared(path, poweredIn(adapterProps).value_or(false));
            g_variant_unref(adapterProps);
        }
        if (GVariant* deviceProps = g_variant_lookup_value(interfaces, kDevice, G_VARIANT_TYPE("a{sv}"))) {
            auto rssi = rssiIn(deviceProps);
            g_variant_unref(deviceProps);
            if (rssi) report(path, *rssi);
        }
    }

    void onRemoved(GVariant* parameters) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oas)"))) return;
        const gchar* path;
        g_variant_get_child(parameters, 0, "&o", &path);
        bool lost = false;
        {
            std::lock_guard lock(mutex);
            if (path == adapter) {
                adapter.clear();
                powered = false;
                forgetDiscovery();
                ++generation;
                lost = true;
            }
        }
        // Another adapter may take its place.
        if (lost) fetchObjects();
    }

    void onAdapterChanged(const std::string& path, GVariant* parameters) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        GVariant* changed = g_variant_get_child_value(parameters, 1);
        auto on = poweredIn(changed);
        g_variant_unref(changed);
        if (!on) return;
        {
            std::lock_guard lock(mutex);
            if (path != adapter) return;
            powered = *on;
            // Switched off, BlueZ ends every discovery session on that adapter.
            if (!powered) forgetDiscovery();
        }
        scanIfDue();
    }

    // Discovery asked for when it is wanted, BlueZ runs, and the adapter is on; once per
    // session: while a start is on its way, a stop and a new start only change what it
    // does when it ends.
    void scanIfDue() {
        std::string path;
        std::uint64_t asked;
        {
            std::lock_guard lock(mutex);
            if (!wanted || !present || adapter.empty() || !powered || discovering || starting) return;
            starting = true;
            path = adapter;
            asked = attempt;
        }
        // Every advertisement of every LE device, not only the first or a changed one.
        GVariantBuilder filter;
        g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
        g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(TRUE));
        std::weak_ptr<Core> weak = weak_from_this();
        bus->callAsync({.destination = kBluez,
                        .path = path,
                        .interface = kAdapter,
                        .method = "SetDiscoveryFilter",
                        .parameters = takeVariant(g_variant_new("(a{sv})", &filter)),
                        .replyType = ""},
                       kTimeout, weak, [weak, path, asked](Variant) {
                           // A filter BlueZ refuses still leaves discovery worth having.
                           if (auto self = weak.lock()) self->startDiscovery(path, asked);
                       });
    }

    void startDiscovery(const std::string& path, std::uint64_t asked) {
        {
            std::lock_guard lock(mutex);
            if (asked != attempt) return;
            if (!wanted) {  // stopped before it began: nothing to start or stop
                starting = false;
                return;
            }
        }
        std::weak_ptr<Core> weak = weak_from_this();
        bus->callAsyncWithError({.destination = kBluez,
                                 .path = path,
                                 .interface = kAdapter,
                                 .method = "StartDiscovery",
                                 .parameters = nullptr,
                                 .replyType = ""},
                                kTimeout, weak, [weak, path, asked](Variant reply, const std::string& error) {
                                    // InProgress: BlueZ already runs a session of ours.
                                    const bool running = reply || error == "org.bluez.Error.InProgress";
                                    if (auto self = weak.lock()) self->discoveryStarted(path, asked, running);
                                });
    }

    void discoveryStarted(const std::string& path, std::uint64_t asked, bool running) {
        bool stop = false;
        {
            std::lock_guard lock(mutex);
            if (asked != attempt) {
                // Started on an adapter that is no longer ours: leave it be.
                stop = running && path != adapter;
            } else {
                starting = false;
                // Refused (adapter not ready, switched off meanwhile): try again at the
                // next start or when the adapter comes on.
                if (!running) return;
                discovering = wanted;
                stop = !wanted;  // stopped while starting
            }
        }
        if (stop) sendStop(path);
    }

    void stopDiscovery() {
        std::string path;
        {
            std::lock_guard lock(mutex);
            wanted = false;
            // A start still on its way stops itself when it ends.
            if (!discovering) return;
            discovering = false;
            path = adapter;
        }
        sendStop(path);
    }

    void sendStop(const std::string& path) {
        bus->callAsync({.destination = kBluez,
                        .path = path,
                        .interface = kAdapter,
                        .method = "StopDiscovery",
                        .parameters = nullptr,
                        .replyType = ""},
                       kTimeout, weak_from_this(), [](Variant) {});
    }
};

BlueZBluetooth::BlueZBluetooth(BusFactory bus, std::function<double()> clock)
    : factory_(std::move(bus)), clock_(std::move(clock)) {}

BlueZBluetooth::~BlueZBluetooth() {
    // Ends every handler before the core goes. Closing our connection ends our discovery
    // session in BlueZ, so nothing is left scanning.
    if (core_) {
        core_->rssiStream.reset();
        core_->subscriptions.clear();
    }
}

void BlueZBluetooth::open(Discovered discovered) {
    if (core_) return;
    core_ = std::make_shared<Core>();
    core_->discovered = std::move(discovered);
    core_->bus = factory_ ? factory_() : DBusService::create(DBusService::Bus::system);
    if (core_->bus) core_->watch();
}

void BlueZBluetooth::startScan() {
    if (!core_ || !core_->bus) return;
    {
        std::lock_guard lock(core_->mutex);
        core_->wanted = true;
    }
    core_->scanIfDue();
}

void BlueZBluetooth::stopScan() {
    if (!core_ || !core_->bus) return;
    core_->stopDiscovery();
}

double BlueZBluetooth::uptime() {
    return clock_ ? clock_() : sysfs::monotonicSeconds();
}

}  // namespace tonavirk
