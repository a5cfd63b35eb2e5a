// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/hidraw_lid.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <numbers>
#include <vector>

#include "linux/hid_descriptor.h"

namespace tonavirk {

namespace {

// HID_MAX_DESCRIPTOR_SIZE: the kernel never hands out a longer one.
constexpr std::size_t kMaxDescriptor = 4096;

}  // namespace

// The offset is added to raw before scaling: raw 100 with no offset and scale 0.01 is 1 radian,
// about 57.3 degrees.
double hingeDegrees(double raw, std::optional<double> offset, std::optional<double> scale) {
    return (raw + offset.value_or(0.0)) * scale.value_or(1.0) * (180.0 / std::numbers::pi);
}

// The hidraw node is tried first, and the IIO hinge only when none matches; with neither, kind_
// stays none and every read returns nothing.
HidrawLid::HidrawLid(const SystemRoot& root) {
    discovery_.subject = "lid angle";
    if (findHidraw(root)) {
        kind_ = LidSensorKind::featureReport;
        const std::string shown = root.shown(path_);
        discovery_.found.push_back({"Apple lid angle sensor 05AC:8104", shown, "hidraw"});
        // A node this user cannot open is still taken; the note tells why its reads will fail.
        if (::access(path_.c_str(), R_OK | W_OK) != 0) {
            discovery_.note(shown +
                            " cannot be opened by this user: the udev rule 70-tonavirk-lid.rules gives it "
                            "to the user at the seat");
        }
    } else if (findHinge(root)) {
        kind_ = LidSensorKind::angle;
        discovery_.found.push_back({"hinge", root.shown(raw_), sysfs::driverName(path_)});
    } else {
        discovery_.absent =
            "no hidraw node of Apple's lid angle sensor (HID 05AC:8104) and no IIO device named "
            "\"hinge\"";
    }
}

HidrawLid::~HidrawLid() {
    closeNode();
}

// A node is taken only when its device's uevent carries kVendor and kProduct and its report
// descriptor declares the lid usage; the first such node wins. The descriptor test tells apart the
// several hidraw interfaces one device can expose.
bool HidrawLid::findHidraw(const SystemRoot& root) {
    const std::string classDir = root.at("/sys/class/hidraw/");
    // One buffer of the kernel's largest descriptor size serves every candidate.
    std::vector<std::uint8_t> descriptor(kMaxDescriptor);
    for (const auto& name : sysfs::listByPrefix(classDir, "hidraw")) {
        const std::string parent = classDir + name + "/device/";
        auto uevent = sysfs::readText(parent + "uevent");
        if (!uevent) continue;
        auto id = parseHidId(*uevent);
        if (!id) continue;
        if (id->vendor != kVendor || id->product != kProduct) {
            char ids[16];
            // Only the low 16 bits of each id are printed, so two 4-digit fields, the colon and
            // the terminator fit in 16 bytes.
            std::snprintf(ids, sizeof ids, "%04X:%04X", static_cast<unsigned>(id->vendor & 0xFFFF),
                          static_cast<unsigned>(id->product & 0xFFFF));
            discovery_.note(name + " (" + ids + "): not the lid sensor");
            continue;
        }
        // Binary: read as it is, nothing trimmed.
        sysfs::KeptFile file(parent + "report_descriptor");
        auto bytes = file.read(reinterpret_cast<char*>(descriptor.data()), descriptor.size());
        if (!bytes) {
            discovery_.note(name + " (05AC:8104): its report descriptor does not read");
            continue;
        }
        // Only the bytes actually read are parsed, not the whole buffer.
        std::span<const std::uint8_t> data(descriptor.data(), bytes->size());
        if (!descriptorHasUsage(data, {kUsagePage, kUsage})) {
            discovery_.note(name + " (05AC:8104): another interface of the device, no lid angle usage");
            continue;
        }
        discovery_.note(name + " (05AC:8104): the lid angle sensor");
        path_ = root.at("/dev/" + name);
        return true;
    }
    return false;
}

// Takes the first IIO device named hinge whose raw angle reads now. Offset and scale are read once
// here, preferring the channel's own attribute over the one shared by all angle channels.
bool HidrawLid::findHinge(const SystemRoot& root) {
    const std::string busDir = root.at("/sys/bus/iio/devices/");
    for (const auto& name : sysfs::listByPrefix(busDir, "iio:device")) {
        const std::string dir = busDir + name + "/";
        if (sysfs::readText(dir + "name") != "hinge") continue;
        if (!sysfs::readNumber(dir + "in_angl0_raw")) {
            discovery_.note(name + " (hinge): in_angl0_raw does not read");
            continue;
        }
        discovery_.note(name + " (hinge): the lid angle from in_angl0_raw");
        path_ = dir;
        raw_ = dir + "in_angl0_raw";
        offset_ = sysfs::readNumber(dir + "in_angl0_offset");
        if (!offset_) offset_ = sysfs::readNumber(dir + "in_angl_offset");
        scale_ = sysfs::readNumber(dir + "in_angl0_scale");
        if (!scale_) scale_ = sysfs::readNumber(dir + "in_angl_scale");
        return true;
    }
    return false;
}

void HidrawLid::open() {
    // Only sets a flag: the next featureReport opens the node on the reading thread, so fd_ is
    // touched there alone.
    openWanted_.store(true);
}

void HidrawLid::closeNode() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void HidrawLid::reopen() {
    // Any descriptor still open, such as one to an unplugged node, is closed first.
    closeNode();
    // Non-blocking: a report request must never hold the tick on a read.
    int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    // The node's number may have passed to another device since discovery.
    hidraw_devinfo info{};
    // The vendor and product come back as signed 16-bit fields; the cast lets 0x8104 compare equal
    // to kProduct. On a mismatch fd_ stays -1 and reads give nothing until the next open().
    if (::ioctl(fd, HIDIOCGRAWINFO, &info) < 0 || static_cast<std::uint16_t>(info.vendor) != kVendor ||
        static_cast<std::uint16_t>(info.product) != kProduct) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

std::optional<std::size_t> HidrawLid::featureReport(std::uint8_t reportId, std::span<std::uint8_t> buffer) {
    if (kind_ != LidSensorKind::featureReport || buffer.empty()) return std::nullopt;
    // The exchange clears the flag, so one open() call causes one reopen however many reads
    // follow.
    if (openWanted_.exchange(false)) reopen();
    if (fd_ < 0) return std::nullopt;
    // hidraw takes the report number from the buffer's first byte.
    buffer[0] = reportId;
    int n;
    do {
        // Retried only when a signal interrupted the call.
        n = ::ioctl(fd_, HIDIOCGFEATURE(buffer.size()), buffer.data());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Unplugged: let go of the node; the next start opens it again.
        if (errno == ENODEV || errno == EBADF) closeNode();
        return std::nullopt;
    }
    return static_cast<std::size_t>(n);
}

std::optional<double> HidrawLid::angle() {
    if (kind_ != LidSensorKind::angle) return std::nullopt;
    // The raw value is read afresh on each call, while offset and scale stay as read at discovery.
    auto raw = sysfs::readNumber(raw_);
    if (!raw) return std::nullopt;
    return hingeDegrees(*raw, offset_, scale_);
}

}  // namespace tonavirk
