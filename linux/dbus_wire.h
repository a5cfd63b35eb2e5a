// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The D-Bus wire format read in place: enough to frame messages on a stream and pick a
// BlueZ device's RSSI out of its property signal, without building a message object.
// Everything returned points into the bytes given.
namespace tonavirk::dbus_wire {

// The protocol's own limit on one message.
constexpr std::size_t kMaxMessage = std::size_t{1} << 27;

enum class Type : std::uint8_t { invalid = 0, methodCall = 1, methodReturn = 2, error = 3, signal = 4 };

// The length of the whole message that `bytes` starts with: 0 while fewer than its first
// 16 bytes are there; nullopt when those cannot start a message (then the stream is lost).
std::optional<std::size_t> messageLength(std::span<const std::uint8_t> bytes);

struct Header {
    Type type = Type::invalid;
    std::string_view path;
    std::string_view interface;
    std::string_view member;
    std::string_view sender;
    std::string_view destination;
    std::string_view signature;  // of the body; empty without one
    bool bigEndian = false;
    std::span<const std::uint8_t> body;
};

// The header of one whole message (`message` exactly messageLength() long); nullopt when
// any part of it is malformed.
std::optional<Header> parseHeader(std::span<const std::uint8_t> message);

// The RSSI in a org.freedesktop.DBus.Properties.PropertiesChanged signal of
// org.bluez.Device1 whose changed properties hold "RSSI" as an int16; nullopt for any
// other message, one without RSSI, or a malformed body.
std::optional<std::int16_t> deviceRssiChanged(const Header& header);

// What an org.freedesktop.DBus.ObjectManager.InterfacesAdded signal (oa{sa{sv}}) says of a
// BlueZ object: whether it is a device, with its RSSI (an int16) when it has one, or an
// adapter, with whether it is powered. nullopt for any other message or a malformed body.
struct AddedObject {
    std::string_view path;
    bool device = false;
    std::optional<std::int16_t> rssi;
    bool adapter = false;
    bool powered = false;
};
std::optional<AddedObject> bluezObjectAdded(const Header& header);

}  // namespace tonavirk::dbus_wire
