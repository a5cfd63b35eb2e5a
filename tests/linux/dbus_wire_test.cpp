// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/dbus_wire.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tonavirk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A message as GDBus writes it, in either byte order.
Bytes wire(GDBusMessage* message, bool bigEndian) {
    // Takes ownership of `message` and unrefs it at the end, so each call needs a freshly built
    // message; the fixed serial and chosen byte order make the bytes depend only on the message
    // and `bigEndian`.
    g_dbus_message_set_serial(message, 7);
    g_dbus_message_set_byte_order(
        message, bigEndian ? G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN : G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN);
    gsize size = 0;
    // The blob is a newly allocated buffer, copied into `bytes` and then freed with g_free; errors
    // are not collected.
    guchar* blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    Bytes bytes(blob, blob + size);
    g_free(blob);
    g_object_unref(message);
    return bytes;
}

// Every signal carries the sender ":1.42" so the tests can check that the header keeps it; `body`
// is GVariant text format, and a null body leaves the message without one.
GDBusMessage* signal(const char* path, const char* interface, const char* member, const char* body) {
    GDBusMessage* message = g_dbus_message_new_signal(path, interface, member);
    g_dbus_message_set_sender(message, ":1.42");
    if (body) g_dbus_message_set_body(message, g_variant_new_parsed(body));
    return message;
}

// Object path used for the device property signals below.
constexpr const char* kDevicePath = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";

std::optional<dbus_wire::Header> header(const Bytes& bytes) {
    return dbus_wire::parseHeader(bytes);
}

TEST(DBusWireTest, HeadersReadInEitherByteOrder) {
    // Each message is checked in both byte orders, so every field reader must honour the
    // byte-order flag.
    for (bool big : {false, true}) {
        GDBusMessage* m = signal(kDevicePath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                 "('org.bluez.Device1', {'RSSI': <int16 -61>}, @as [])");
        // Only this test sets a destination, so the destination field is covered here.
        g_dbus_message_set_destination(m, ":1.7");
        const Bytes bytes = wire(m, big);
        // For a whole message the length the framing reports must equal what GDBus wrote, header,
        // padding and body together.
        ASSERT_EQ(dbus_wire::messageLength(bytes), bytes.size()) << big;
        auto h = header(bytes);
        ASSERT_TRUE(h) << big;
        EXPECT_EQ(h->type, dbus_wire::Type::signal);
        EXPECT_EQ(h->path, kDevicePath);
        EXPECT_EQ(h->interface, "org.freedesktop.DBus.Properties");
        EXPECT_EQ(h->member, "PropertiesChanged");
        EXPECT_EQ(h->sender, ":1.42");
        EXPECT_EQ(h->destination, ":1.7");
        EXPECT_EQ(h->signature, "sa{sv}as");
        EXPECT_EQ(h->bigEndian, big);
        EXPECT_EQ(dbus_wire::deviceRssiChanged(*h), -61) << big;
    }
}

// Property signals as BlueZ sends them, and near misses that carry no RSSI of a device.
TEST(DBusWireTest, DeviceRssiOnlyFromADevicesPropertySignal) {
    // A null `rssi` means deviceRssiChanged must give nothing for that case.
    struct Case {
        const char* name;
        const char* interface;
        const char* member;
        const char* body;
        std::optional<std::int16_t> rssi;
    };
    const char* props = "org.freedesktop.DBus.Properties";
    // "after nested data" puts RSSI behind nested variants, dicts and arrays, so the reader must
    // step over them. "another body" leaves out the trailing string array, so the signature is
    // sa{sv} rather than sa{sv}as and is refused.
    const Case cases[] = {
        {"RSSI alone", props, "PropertiesChanged", "('org.bluez.Device1', {'RSSI': <int16 -70>}, @as [])", -70},
        {"after nested data", props, "PropertiesChanged",
         "('org.bluez.Device1', {'ManufacturerData': <{uint16 76: <[byte 2, 21, 0]>}>, 'Name': <'x'>, "
         "'ServiceData': <@a{sv} {}>, 'TxPower': <int16 4>, 'RSSI': <int16 -33>}, ['Alias'])",
         -33},
        {"strongest allowed", props, "PropertiesChanged", "('org.bluez.Device1', {'RSSI': <int16 -1>}, @as [])", -1},
        {"no RSSI", props, "PropertiesChanged", "('org.bluez.Device1', {'Name': <'phone'>}, @as [])", std::nullopt},
        {"RSSI invalidated", props, "PropertiesChanged", "('org.bluez.Device1', @a{sv} {}, ['RSSI'])", std::nullopt},
        {"RSSI of another type", props, "PropertiesChanged", "('org.bluez.Device1', {'RSSI': <int32 -70>}, @as [])",
         std::nullopt},
        {"an adapter's", props, "PropertiesChanged", "('org.bluez.Adapter1', {'RSSI': <int16 -70>}, @as [])",
         std::nullopt},
        {"another member", props, "Changed", "('org.bluez.Device1', {'RSSI': <int16 -70>}, @as [])", std::nullopt},
        {"another interface", "org.example.Properties", "PropertiesChanged",
         "('org.bluez.Device1', {'RSSI': <int16 -70>}, @as [])", std::nullopt},
        {"another body", props, "PropertiesChanged", "('org.bluez.Device1', {'RSSI': <int16 -70>})", std::nullopt},
    };
    for (const auto& c : cases) {
        for (bool big : {false, true}) {
            // `wire` takes the message built by `signal` and releases it.
            const Bytes bytes = wire(signal(kDevicePath, c.interface, c.member, c.body), big);
            auto h = header(bytes);
            ASSERT_TRUE(h) << c.name;
            EXPECT_EQ(dbus_wire::deviceRssiChanged(*h), c.rssi) << c.name << (big ? " (big-endian)" : "");
        }
    }
}

TEST(DBusWireTest, AddedObjectsSayWhetherDeviceOrAdapter) {
    // `device` and `rssi` describe a Device1 interface, `adapter` and `powered` an Adapter1
    // interface; both flags false means neither was present.
    struct Case {
        const char* name;
        const char* body;
        bool device;
        std::optional<std::int16_t> rssi;
        bool adapter;
        bool powered;
    };
    const Case cases[] = {
        {"device heard",
         "(objectpath '/org/bluez/hci0/dev_1', {'org.freedesktop.DBus.Introspectable': @a{sv} {}, "
         "'org.bluez.Device1': {'Address': <'1'>, 'UUIDs': <@as []>, 'RSSI': <int16 -48>}})",
         true, -48, false, false},
        {"device without RSSI", "(objectpath '/org/bluez/hci0/dev_1', {'org.bluez.Device1': {'Paired': <true>}})", true,
         std::nullopt, false, false},
        {"adapter on", "(objectpath '/org/bluez/hci1', {'org.bluez.Adapter1': {'Powered': <true>}})", false,
         std::nullopt, true, true},
        {"adapter off", "(objectpath '/org/bluez/hci1', {'org.bluez.Adapter1': {'Powered': <false>}})", false,
         std::nullopt, true, false},
        {"something else", "(objectpath '/org/bluez/hci0/dev_1/sep1', {'org.bluez.MediaEndpoint1': @a{sv} {}})", false,
         std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        for (bool big : {false, true}) {
            // InterfacesAdded comes from the object manager at "/" with a body of the object path
            // and its interfaces with their properties.
            const Bytes bytes = wire(signal("/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", c.body), big);
            auto h = header(bytes);
            ASSERT_TRUE(h) << c.name;
            auto added = dbus_wire::bluezObjectAdded(*h);
            // Even "something else" yields a value, just with both flags false; a missing value is
            // kept for signals that are not InterfacesAdded.
            ASSERT_TRUE(added) << c.name;
            EXPECT_EQ(added->device, c.device) << c.name;
            EXPECT_EQ(added->rssi, c.rssi) << c.name;
            EXPECT_EQ(added->adapter, c.adapter) << c.name;
            EXPECT_EQ(added->powered, c.powered) << c.name;
            // An added object is never read as a property change, even when it carries an RSSI.
            EXPECT_FALSE(dbus_wire::deviceRssiChanged(*h)) << c.name;
        }
    }
    // A property signal is not an added object.
    const Bytes changed = wire(signal(kDevicePath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                      "('org.bluez.Device1', {'RSSI': <int16 -70>}, @as [])"),
                               false);
    // A PropertiesChanged signal yields no added object, although it parses.
    EXPECT_FALSE(dbus_wire::bluezObjectAdded(*header(changed)));
}

// A stream is framed by its first 16 bytes: until they are all there nothing is known, and
// bytes that cannot start a message lose the stream.
TEST(DBusWireTest, FramingWaitsForTheFixedHeaderAndRefusesWhatCannotBeOne) {
    const Bytes bytes = wire(signal(kDevicePath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                    "('org.bluez.Device1', {'RSSI': <int16 -70>}, @as [])"),
                             false);
    // Below 16 bytes messageLength returns 0, meaning more bytes are needed, which differs from
    // nullopt, meaning refused.
    for (std::size_t n = 0; n < 16; ++n) EXPECT_EQ(dbus_wire::messageLength({bytes.data(), n}), 0u) << n;
    // From 16 bytes on, the whole length is known, yet parseHeader still refuses the message until
    // all of it is there.
    for (std::size_t n = 16; n < bytes.size(); ++n) {
        EXPECT_EQ(dbus_wire::messageLength({bytes.data(), n}), bytes.size()) << n;
        EXPECT_FALSE(dbus_wire::parseHeader({bytes.data(), n})) << n;
    }
    struct Case {
        const char* name;
        std::size_t at;
        std::uint8_t value;
    };
    // Byte 0 is the byte-order mark and byte 3 the protocol version; byte 7 is the top byte of the
    // little-endian body length, so 0x10 there makes the body at least 0x10000000 bytes, 256 MiB.
    const Case refused[] = {{"byte order", 0, 'x'}, {"protocol version", 3, 2}, {"body over 128 MiB", 7, 0x10}};
    for (const auto& c : refused) {
        Bytes bad = bytes;
        bad[c.at] = c.value;
        EXPECT_EQ(dbus_wire::messageLength(bad), std::nullopt) << c.name;
    }
}

// Whatever the bytes say, reading them stays inside them and ends (run under ASan too).
TEST(DBusWireTest, DamagedMessagesAreRefusedOrReadSafely) {
    // One big-endian and one little-endian message, so damage reaches both byte-order paths.
    const Bytes added = wire(signal("/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
                                    "(objectpath '/org/bluez/hci0/dev_1', {'org.bluez.Device1': {'ManufacturerData': "
                                    "<{uint16 76: <[byte 2, 21]>}>, 'RSSI': <int16 -48>}})"),
                             true);
    const Bytes changed = wire(signal(kDevicePath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                      "('org.bluez.Device1', {'ServiceData': <{'180f': <[byte 1]>}>, "
                                      "'RSSI': <int16 -70>}, @as [])"),
                               false);
    // Every byte is overwritten with four values in turn; a refused message is skipped, and an
    // accepted one must get through both readers, whose results are ignored.
    for (const Bytes& good : {added, changed}) {
        for (std::size_t at = 0; at < good.size(); ++at) {
            for (std::uint8_t value : {0x00, 0x01, 0x7f, 0xff}) {
                Bytes bad = good;
                bad[at] = value;
                auto h = dbus_wire::parseHeader(bad);
                if (!h) continue;
                dbus_wire::deviceRssiChanged(*h);
                dbus_wire::bluezObjectAdded(*h);
            }
        }
    }

    // Variants within variants, far deeper than any real property (GLib would not write
    // them): refused, without recursing that deep.
    Bytes body;
    // Appends a little-endian 32-bit value to `body`.
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // A D-Bus string: its 32-bit length, its bytes, then a terminating NUL that the length does
    // not count.
    auto putText = [&](const std::string& text) {
        put32(static_cast<std::uint32_t>(text.size()));
        body.insert(body.end(), text.begin(), text.end());
        body.push_back(0);
    };
    putText("org.bluez.Device1");
    while (body.size() % 4) body.push_back(0);
    // Where the dictionary's byte length goes, patched once the entries are written.
    const std::size_t lengthAt = body.size();
    put32(0);
    while (body.size() % 8) body.push_back(0);
    // Dictionary entries start on an 8-byte boundary, and the array length counts bytes from here.
    const std::size_t entriesAt = body.size();
    putText("Deep");
    // Each triple is a variant signature of length 1 naming "v", so every variant holds another
    // one, 100000 deep.
    for (int i = 0; i < 100000; ++i) body.insert(body.end(), {1, 'v', 0});
    // The innermost variant finally holds a byte with value 1.
    body.insert(body.end(), {1, 'y', 0, 1});
    const auto entries = static_cast<std::uint32_t>(body.size() - entriesAt);
    // The dictionary's byte length is written over the placeholder, least significant byte first.
    for (int i = 0; i < 4; ++i) body[lengthAt + i] = static_cast<std::uint8_t>(entries >> (8 * i));
    while (body.size() % 4) body.push_back(0);
    // The invalidated-properties array, empty.
    put32(0);
    // The header of a real message of that signature, with this body in place of its own.
    Bytes deep = changed;
    // `changed` is little-endian, so bytes 4 to 7 hold its body length; the message size minus
    // that length is the header with its padding.
    const std::size_t headerSize = deep.size() - (deep[4] | deep[5] << 8 | deep[6] << 16 | std::size_t{deep[7]} << 24);
    deep.resize(headerSize);
    deep.insert(deep.end(), body.begin(), body.end());
    // The new body length replaces the old one in the fixed header.
    for (int i = 0; i < 4; ++i) deep[4 + i] = static_cast<std::uint8_t>(body.size() >> (8 * i));
    auto h = dbus_wire::parseHeader(deep);
    ASSERT_TRUE(h);
    // The header parses and takes the whole hand-built body.
    EXPECT_EQ(h->body.size(), body.size());
    // The over-deep nesting yields no RSSI rather than a crash.
    EXPECT_EQ(dbus_wire::deviceRssiChanged(*h), std::nullopt);
}

}  // namespace
}  // namespace tonavirk
