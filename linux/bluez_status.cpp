// SPDX-License-Identifier: GPL-3.0-or-later
// What BlueZ offers on this computer, asked on the system bus: for `tonavirk --sensors`
// and the log, apart from the scanning itself.
#include <gio/gio.h>

#include "base/channel_ids.h"
#include "linux/bluez.h"

namespace tonavirk {

// Both Bluetooth channels get the same status text, so it is built once. Each call asks the bus
// anew, with up to two blocking calls of two seconds each.
Discovery BlueZBluetooth::discovery() const {
    Discovery d;
    const std::string text = status();
    for (const char* id : {channel_id::btDevices, channel_id::btNearest}) d.sources[id] = text;
    return d;
}

std::string BlueZBluetooth::status() {
    GError* error = nullptr;
    // The reference to the system bus connection is released at the end, after the last call on
    // it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        std::string text = std::string("no system bus: ") + (error ? error->message : "unknown error");
        g_clear_error(&error);
        return text;
    }
    std::string text;
    // Asks the bus daemon whether anyone owns org.bluez. A failed or timed-out call leaves running
    // FALSE, so it reads as BlueZ not running.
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
            // Each object maps interface names to their properties. With &o the path is borrowed
            // from objects and is only read before objects is released. With @ each pass gets its
            // own reference to interfaces, which it must release.
            while (g_variant_iter_next(iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
                if (GVariant* adapter = g_variant_lookup_value(interfaces, "org.bluez.Adapter1", nullptr)) {
                    gboolean powered = FALSE;
                    // A missing Powered property leaves powered FALSE, which is reported as "off".
                    g_variant_lookup(adapter, "Powered", "b", &powered);
                    const std::string name = path;
                    // The adapter is named by the last path element, so /org/bluez/hci0 gives
                    // "hci0". Names are joined with ", ", as in "hci0 powered, hci1 off".
                    adapters += (adapters.empty() ? "" : ", ") + name.substr(name.rfind('/') + 1) +
                                (powered ? " powered" : " off");
                    g_variant_unref(adapter);
                }
                g_variant_unref(interfaces);
            }
            g_variant_iter_free(iter);
            g_variant_unref(objects);
        }
        // A failed GetManagedObjects leaves adapters empty, which reads the same as having no
        // adapter.
        g_clear_error(&error);
        text = adapters.empty() ? "BlueZ runs but has no adapter"
                                : "BlueZ, adapter " + adapters + "; scans while the page runs";
    }
    g_object_unref(bus);
    return text;
}

}  // namespace tonavirk
