// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/dbus_wire.h"

#include <cstring>

namespace tonavirk::dbus_wire {

namespace {

// The fixed part of every message is 16 bytes: the endianness byte ('l' or 'B'), the type, the
// flags, the protocol version, then the body length, the serial and the length of the header field
// array as u32 values. The header fields start right after it.
constexpr std::size_t kHeaderStart = 16;
// Bounds the recursion of typeEnd() and skipOne(), so a hostile signature such as a long run of
// 'a' or '(' fails instead of exhausting the stack.
constexpr int kMaxDepth = 64;  // containers and variants within each other

// Reads values at their natural alignment, counted from the start of `data` (the message,
// or its body, which starts 8-aligned). Every read checks its bounds; a failed one leaves
// the cursor failed for good.
class Cursor {
public:
    // The cursor only views `data`, so the bytes must outlive it and every string_view it hands
    // out. Alignment is counted from data[0], so a span that does not start 8-aligned within its
    // message would pad wrongly.
    Cursor(std::span<const std::uint8_t> data, bool bigEndian) : data_(data), big_(bigEndian) {}

    bool ok() const { return ok_; }
    std::size_t pos() const { return pos_; }
    std::size_t size() const { return data_.size(); }

    // Rounds the position up to a multiple of `to`; for example, pos 5 aligned to 4 gives 8 and
    // skips 3 padding bytes. The padding bytes are not checked.
    bool align(std::size_t to) {
        const std::size_t padded = (pos_ + to - 1) / to * to;
        return skip(padded - pos_);
    }
    bool skip(std::size_t n) {
        // Compares against the remaining size instead of computing pos_ + n, so a huge `n` cannot
        // wrap around. Once a read fails, ok_ stays false, and every later read fails too.
        if (!ok_ || n > data_.size() - pos_) return ok_ = false;
        pos_ += n;
        return true;
    }
    std::optional<std::uint8_t> byte() {
        if (!skip(1)) return std::nullopt;
        return data_[pos_ - 1];
    }
    std::optional<std::uint32_t> u32() {
        if (!align(4) || !skip(4)) return std::nullopt;
        return number<std::uint32_t>(pos_ - 4);
    }
    std::optional<std::int16_t> i16() {
        if (!align(2) || !skip(2)) return std::nullopt;
        return static_cast<std::int16_t>(number<std::uint16_t>(pos_ - 2));
    }
    // A string or object path: its length, its bytes, a nul.
    std::optional<std::string_view> string() {
        auto length = u32();
        if (!length) return std::nullopt;
        return text(*length);
    }
    // A signature: a one-byte length, its bytes, a nul.
    std::optional<std::string_view> signature() {
        auto length = byte();
        if (!length) return std::nullopt;
        return text(*length);
    }

private:
    template <class T>
    T number(std::size_t at) const {
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            // Builds the value most significant byte first. For little-endian data, bytes 01 00 00
            // 00 are read from the last to the first and give 1.
            const std::size_t byteAt = big_ ? i : sizeof(T) - 1 - i;
            value = static_cast<T>((value << 8) | data_[at + byteAt]);
        }
        return value;
    }
    std::optional<std::string_view> text(std::size_t length) {
        const std::size_t start = pos_;
        // Checking `length` against the whole span first keeps length + 1 in range. The text must
        // end in a nul byte and may hold no nul byte inside it, so each returned view is exactly
        // the declared length.
        if (length >= data_.size() || !skip(length + 1) || data_[pos_ - 1] != 0) return ok_ = false, std::nullopt;
        const auto* chars = reinterpret_cast<const char*>(data_.data() + start);
        if (std::memchr(chars, 0, length)) return ok_ = false, std::nullopt;
        return std::string_view(chars, length);
    }

    std::span<const std::uint8_t> data_;
    bool big_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Gives the wire alignment of a value whose type code starts with `type`. The default of 4 covers
// b, i, u, h, s, o and 'a', whose u32 length comes first. skipOne() uses it to find where an
// array's elements begin.
std::size_t alignmentOf(char type) {
    switch (type) {
        case 'y':
        case 'g':
        case 'v':
            return 1;
        case 'n':
        case 'q':
            return 2;
        case 'x':
        case 't':
        case 'd':
        case '(':
        case '{':
            return 8;
        default:
            return 4;
    }
}

// The index just past the single complete type that starts at `at`; 0 when there is none.
std::size_t typeEnd(std::string_view sig, std::size_t at, int depth = 0) {
    // Example: "a{sv}" at 0 goes from 'a' to '{' at 1, reads 's' (next 3) and 'v' (next 4), meets
    // '}' at 4 and returns 5. An empty "()", an unclosed bracket or an unknown code gives 0.
    if (at >= sig.size() || depth > kMaxDepth) return 0;
    switch (sig[at]) {
        case 'y':
        case 'b':
        case 'n':
        case 'q':
        case 'i':
        case 'u':
        case 'x':
        case 't':
        case 'd':
        case 'h':
        case 's':
        case 'o':
        case 'g':
        case 'v':
            return at + 1;
        case 'a':
            return typeEnd(sig, at + 1, depth + 1);
        case '(':
        case '{': {
            const char close = sig[at] == '(' ? ')' : '}';
            std::size_t next = at + 1;
            while (next < sig.size() && sig[next] != close) {
                next = typeEnd(sig, next, depth + 1);
                if (next == 0) return 0;
            }
            if (next >= sig.size() || next == at + 1) return 0;
            return next + 1;
        }
        default:
            return 0;
    }
}

bool skipValue(Cursor& c, std::string_view type, int depth);

// Skips a value of the single complete type that starts `sig` at `at`.
bool skipOne(Cursor& c, std::string_view sig, std::size_t at, int depth) {
    if (depth > kMaxDepth) return false;
    const std::size_t end = typeEnd(sig, at);
    if (end == 0) return false;
    switch (sig[at]) {
        case 'y':
            return c.skip(1);
        case 'n':
        case 'q':
            return c.align(2) && c.skip(2);
        case 'b':
        case 'i':
        case 'u':
        case 'h':
            return c.align(4) && c.skip(4);
        case 'x':
        case 't':
        case 'd':
            return c.align(8) && c.skip(8);
        case 's':
        case 'o':
            return c.string().has_value();
        case 'g':
            return c.signature().has_value();
        case 'v': {
            auto inner = c.signature();
            return inner && skipValue(c, *inner, depth + 1);
        }
        case 'a': {
            // Arrays carry their length in bytes: no need to walk their elements.
            auto length = c.u32();
            // Arrays longer than 2^26 bytes are refused. The padding up to the first element is
            // not part of the length, so it is skipped first, even for an empty array.
            return length && *length <= (1u << 26) && c.align(alignmentOf(sig[at + 1])) && c.skip(*length);
        }
        // Structs and dict entries start 8-aligned. Their members run from just after the opening
        // bracket up to the closing one, at end - 1.
        default: {  // a struct or dict entry
            if (!c.align(8)) return false;
            for (std::size_t member = at + 1; member < end - 1; member = typeEnd(sig, member)) {
                if (!skipOne(c, sig, member, depth + 1)) return false;
            }
            return true;
        }
    }
}

// Skips a value whose signature is exactly one complete type (a variant's content).
bool skipValue(Cursor& c, std::string_view type, int depth) {
    // The signature must be exactly one complete type. For example, "ss" ends its first type at 1,
    // not 2, and is refused.
    return typeEnd(type, 0) == type.size() && skipOne(c, type, 0, depth);
}

}  // namespace

// Returns 0 while fewer than 16 bytes are at hand, which the reader takes as "read more". It
// returns nullopt when the first bytes are no message or the total exceeds kMaxMessage. Example: a
// field length of 109 pads to 112, so with an 8-byte body the total is 16 + 112 + 8 = 136.
std::optional<std::size_t> messageLength(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderStart) return 0;
    if ((bytes[0] != 'l' && bytes[0] != 'B') || bytes[3] != 1) return std::nullopt;
    // The two u32 dereferences cannot fail here, because this branch always has the 16 bytes they
    // read.
    Cursor c(bytes.first(kHeaderStart), bytes[0] == 'B');
    c.skip(4);
    const std::uint64_t bodyLength = *c.u32();
    c.skip(4);  // the serial
    const std::uint64_t fieldsLength = *c.u32();
    const std::uint64_t total = kHeaderStart + (fieldsLength + 7) / 8 * 8 + bodyLength;
    if (total > kMaxMessage) return std::nullopt;
    return static_cast<std::size_t>(total);
}

// `message` must be exactly one whole message. The returned views point into it, so the Header is
// valid only while those bytes stay in place.
std::optional<Header> parseHeader(std::span<const std::uint8_t> message) {
    auto length = messageLength(message);
    if (!length || *length != message.size() || *length == 0) return std::nullopt;
    Header header;
    header.bigEndian = message[0] == 'B';
    const std::uint8_t type = message[1];
    // Only the four message types 1 to 4 are accepted; 4 is the signal type that the stream hands
    // on.
    if (type < 1 || type > 4) return std::nullopt;
    header.type = static_cast<Type>(type);

    Cursor c(message, header.bigEndian);
    c.skip(4);
    const std::uint32_t bodyLength = *c.u32();
    c.skip(4);
    const std::uint32_t fieldsLength = *c.u32();
    const std::size_t fieldsEnd = kHeaderStart + fieldsLength;
    // Each header field is an 8-aligned (yv) struct: a code byte, then the value's signature, then
    // the value itself.
    while (c.pos() < fieldsEnd) {
        if (!c.align(8)) return std::nullopt;
        auto code = c.byte();
        auto sig = c.signature();
        if (!code || !sig) return std::nullopt;
        std::string_view* text = nullptr;
        char expected = 0;
        // Only the path, interface, member, destination, sender and body signature fields are
        // kept. Fields with any other code are skipped according to their own signature.
        switch (*code) {
            case 1:
                text = &header.path, expected = 'o';
                break;
            case 2:
                text = &header.interface, expected = 's';
                break;
            case 3:
                text = &header.member, expected = 's';
                break;
            case 6:
                text = &header.destination, expected = 's';
                break;
            case 7:
                text = &header.sender, expected = 's';
                break;
            case 8:
                text = &header.signature, expected = 'g';
                break;
            default:
                break;
        }
        if (!text) {
            if (!skipValue(c, *sig, 0)) return std::nullopt;
            continue;
        }
        // A kept field that carries any other type makes the whole header invalid, not just that
        // field.
        if (sig->size() != 1 || (*sig)[0] != expected) return std::nullopt;
        auto value = expected == 'g' ? c.signature() : c.string();
        if (!value) return std::nullopt;
        *text = *value;
    }
    // The fields must end exactly where their declared length says; a field that runs past that
    // point fails.
    if (c.pos() != fieldsEnd) return std::nullopt;
    // The body begins at the field array's end rounded up to 8. messageLength() already made that
    // offset plus bodyLength equal to message.size(), so the subspan stays in range.
    const std::size_t bodyStart = kHeaderStart + (std::size_t{fieldsLength} + 7) / 8 * 8;
    header.body = message.subspan(bodyStart, bodyLength);
    return header;
}

namespace {

// Walks a property dictionary (a{sv}); `take(name, signature, cursor)` reads a value it
// wants and answers true, else the value is skipped. False when malformed.
template <class Take>
bool forEachProperty(Cursor& c, Take&& take) {
    auto length = c.u32();
    // Dict entries are 8-aligned even when the array is empty. The declared byte length must fit
    // within what is left of the body.
    if (!length || !c.align(8) || *length > c.size() - c.pos()) return false;
    const std::size_t end = c.pos() + *length;
    while (c.pos() < end) {
        if (!c.align(8)) return false;
        auto name = c.string();
        auto sig = c.signature();
        if (!name || !sig) return false;
        // `take` must leave the cursor just past the value it read. When it answers false, the
        // value is skipped by its own signature.
        if (!take(*name, *sig, c) && !skipValue(c, *sig, 1)) return false;
        if (!c.ok()) return false;
    }
    return c.pos() == end;
}

// The body signature is compared exactly, so a signal with any other body layout is rejected
// before its body is read.
bool isSignal(const Header& header, std::string_view interface, std::string_view member, std::string_view signature) {
    return header.type == Type::signal && header.interface == interface && header.member == member &&
           header.signature == signature;
}

}  // namespace

// The body is (s a{sv} as): the interface name, the changed properties, then the invalidated
// names, which are never read. This yields nullopt for any interface other than Device1, when RSSI
// is absent or not an int16, and when the dict is malformed.
std::optional<std::int16_t> deviceRssiChanged(const Header& header) {
    if (!isSignal(header, "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as")) return std::nullopt;
    Cursor c(header.body, header.bigEndian);
    auto interface = c.string();
    if (!interface || *interface != "org.bluez.Device1") return std::nullopt;
    std::optional<std::int16_t> rssi;
    const bool whole = forEachProperty(c, [&](std::string_view name, std::string_view sig, Cursor& value) {
        if (name != "RSSI" || sig != "n") return false;
        rssi = value.i16();
        return true;
    });
    // A malformed dict discards even an RSSI value that was read before the fault.
    return whole ? rssi : std::nullopt;
}

// The body is (o a{sa{sv}}): the object path, then one entry per interface with its properties.
// The device and adapter flags are ORed over all entries, and RSSI and Powered are taken only from
// the interface they belong to.
std::optional<AddedObject> bluezObjectAdded(const Header& header) {
    if (!isSignal(header, "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", "oa{sa{sv}}")) return std::nullopt;
    Cursor c(header.body, header.bigEndian);
    AddedObject added;
    auto path = c.string();
    auto length = c.u32();
    if (!path || !length || !c.align(8) || *length > c.size() - c.pos()) return std::nullopt;
    added.path = *path;
    const std::size_t end = c.pos() + *length;
    while (c.pos() < end) {
        if (!c.align(8)) return std::nullopt;
        auto interface = c.string();
        if (!interface) return std::nullopt;
        const bool device = *interface == "org.bluez.Device1";
        const bool adapter = *interface == "org.bluez.Adapter1";
        added.device = added.device || device;
        added.adapter = added.adapter || adapter;
        const bool whole = forEachProperty(c, [&](std::string_view name, std::string_view sig, Cursor& value) {
            if (device && name == "RSSI" && sig == "n") {
                added.rssi = value.i16();
                return true;
            }
            if (adapter && name == "Powered" && sig == "b") {
                // A boolean travels as a 4-byte u32, so any nonzero value counts as powered.
                auto on = value.u32();
                if (on) added.powered = *on != 0;
                return true;
            }
            return false;
        });
        if (!whole) return std::nullopt;
    }
    if (c.pos() != end) return std::nullopt;
    return added;
}

}  // namespace tonavirk::dbus_wire
