// SPDX-License-Identifier: GPL-3.0-or-later
#include "motion-tool/motion_device.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "linux/sysfs.h"
#include "motion-tool/tool_lock.h"

namespace tonavirk::motiontool {

namespace {

// The target rate handed to chooseFrequency along with the device's list of available rates.
constexpr double kWantedHz = 100;  // a 10 ms report interval
// Axis order for every per-axis array here: index i of raw, elements_ and the x/y/z attribute
// names all refer to kAxes[i].
constexpr const char* kAxes[3] = {"x", "y", "z"};

// A /dev/iio:deviceN that is a character device in /dev itself, not a link elsewhere.
int openDeviceNode(const std::string& node) {
    struct stat st;
    // lstat rather than stat, so a symlink at the node path is refused instead of followed.
    if (::lstat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
    // O_NONBLOCK lets readBuffer drain the buffer until EAGAIN without stalling the tool's single
    // polling loop.
    int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // The node actually opened, not just the one looked at, must also be a character device.
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::unique_ptr<MotionDevice> MotionDevice::open(FoundDevice found) {
    DeviceFolder folder(found.folder);
    // A folder that does not open gives no device; main simply leaves it out.
    if (!folder.open()) return nullptr;
    return std::unique_ptr<MotionDevice>(
        new MotionDevice(std::move(folder), std::move(found.node), std::move(found.sensors)));
}

MotionDevice::MotionDevice(DeviceFolder folder, std::string devNode, std::vector<SensorSetup> sensors)
    : folder_(std::move(folder)), devNode_(std::move(devNode)), sensors_(std::move(sensors)) {}

MotionDevice::~MotionDevice() {
    if (bufferFd_ >= 0) ::close(bufferFd_);
    if (lockFd_ >= 0) ::close(lockFd_);
}

int MotionDevice::lock(int lockFolderFd, uid_t owner) {
    // Calling again once locked returns 0 at once, so lockDevices can retry every device after
    // only some were busy.
    if (lockFd_ >= 0) return 0;
    // Named after the device (iio:deviceN): one lock per sensor, whichever tool found it.
    const auto& path = folder_.path();
    // The lock is named after the folder's last path part, e.g. ".../iio:device2" gives
    // "iio:device2". On failure the errno left by lockInFolder is returned.
    lockFd_ = lockInFolder(lockFolderFd, path.substr(path.find_last_of('/') + 1), owner);
    return lockFd_ >= 0 ? 0 : errno;
}

bool MotionDevice::write(const std::string& attribute, const std::string& value) {
    auto found = folder_.read(attribute);
    // A missing attribute is never created: the write fails.
    if (!found) return false;
    // An unchanged value is neither written nor recorded, so restore has nothing to put back for
    // it.
    if (*found == value) return true;
    if (!folder_.write(attribute, value)) return false;
    // The value found before the write is recorded, and only after the write succeeded.
    changed_.emplace_back(attribute, *found);
    return true;
}

void MotionDevice::wake() {
    // One frequency for the device where it has one, else one per sensor.
    auto setFrequency = [&](const std::string& attribute, const std::string& available) {
        // False only when the attribute is absent. A present attribute with no suitable rate still
        // counts as handled, so the per-sensor attributes are then not tried.
        if (!folder_.hasFile(attribute)) return false;
        auto choice = chooseFrequency(folder_.read(available).value_or(""), kWantedHz);
        if (choice) {
            auto current = folder_.readNumber(attribute);
            auto wanted = sysfs::parseNumber(*choice);
            // Compared as numbers, so "100" and "100.000000" count as equal and nothing is written
            // or recorded.
            if (!current || !wanted || *current != *wanted) write(attribute, *choice);
        }
        return true;
    };
    if (!setFrequency("sampling_frequency", "sampling_frequency_available")) {
        for (const auto& s : sensors_) {
            std::string attribute = "in_" + s.prefix + "_sampling_frequency";
            setFrequency(attribute, attribute + "_available");
        }
    }
    // After a partial start, stopBuffer turns buffer/enable back off; the scan-element and trigger
    // writes stay until restore.
    if (!startBuffer()) stopBuffer();
}

bool MotionDevice::startBuffer() {
    // A buffer already running belongs to someone else (a sensor daemon): poll instead.
    if (folder_.read("buffer/enable").value_or("") != "0") return false;
    for (const auto& s : sensors_) {
        for (const char* axis : kAxes) {
            std::string element = "scan_elements/in_" + s.prefix + "_" + axis;
            // Every axis of every sensor needs its index and type files, or the whole device is
            // polled.
            if (!folder_.hasFile(element + "_index") || !folder_.hasFile(element + "_type")) return false;
            if (!write(element + "_en", "1")) return false;
        }
    }
    // Devices that need a trigger and have none set get their own one, "<name>-devN".
    if (auto trigger = folder_.read("trigger/current_trigger"); trigger && trigger->empty()) {
        std::string name = folder_.read("name").value_or("");
        // The 10 skips "iio:device", so name "bmi160" with node "/dev/iio:device3" gives
        // "bmi160-dev3".
        std::string own = name + "-dev" + devNode_.substr(devNode_.find("iio:device") + 10);
        if (hasTrigger(own)) write("trigger/current_trigger", own);
    }
    // The record holds every enabled element, ours among them.
    std::vector<ScanElement> elements;
    std::vector<std::string> names;
    for (const auto& file : folder_.list("scan_elements")) {
        if (file.size() < 3 || file.compare(file.size() - 3, 3, "_en") != 0) continue;
        std::string stem = file.substr(0, file.size() - 3);
        if (folder_.read("scan_elements/" + file).value_or("") != "1") continue;
        auto index = folder_.readNumber("scan_elements/" + stem + "_index");
        auto type = parseScanType(folder_.read("scan_elements/" + stem + "_type").value_or(""));
        // The index must be a whole number from 0 to 1024. One bad enabled element refuses the
        // buffer for the whole device.
        if (!index || !type || *index < 0 || *index > 1024 || *index != std::floor(*index)) return false;
        elements.push_back({static_cast<int>(*index), *type});
        names.push_back(stem);
    }
    // Positions are places in names and elements, not scan indexes; layout_.offsets and
    // elementTypes_ are looked up by the same position.
    std::vector<std::array<std::size_t, 3>> positions;
    for (const auto& s : sensors_) {
        auto& element = positions.emplace_back();
        for (int i = 0; i < 3; ++i) {
            auto at = std::find(names.begin(), names.end(), "in_" + s.prefix + "_" + kAxes[i]);
            if (at == names.end()) return false;
            element[i] = static_cast<std::size_t>(at - names.begin());
        }
    }
    auto layout = layoutFor(elements);
    // A zero record size is refused because readBuffer's record loop would never advance.
    if (!layout || layout->recordBytes == 0) return false;
    if (!write("buffer/enable", "1")) return false;
    bufferFd_ = openDeviceNode(devNode_);
    if (bufferFd_ < 0) return false;
    // Members are set only after every step succeeded. pending_ is emptied so bytes from an
    // earlier buffer cannot mix into new records.
    layout_ = *layout;
    elements_ = std::move(positions);
    elementTypes_.clear();
    for (const auto& e : elements) elementTypes_.push_back(e.type);
    pending_.clear();
    return true;
}

void MotionDevice::stopBuffer() {
    if (bufferFd_ >= 0) ::close(bufferFd_);
    bufferFd_ = -1;
    // Off again when we turned it on; the rest is put back at exit.
    for (const auto& [attribute, value] : changed_) {
        // Only buffer/enable is put back here; other changes stay in changed_ for restore.
        if (attribute == "buffer/enable") folder_.write(attribute, value);
    }
}

bool MotionDevice::readBuffer(const SampleSink& sink, double now) {
    unsigned char chunk[4096];
    for (;;) {
        ssize_t n = ::read(bufferFd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // End of file or a read error drops the buffer. bufferFd() is then -1, so run() polls this
        // device from its next pass on.
        if (n <= 0) {
            stopBuffer();
            return false;
        }
        pending_.insert(pending_.end(), chunk, chunk + n);
        // A short read means the buffer is drained, saving one more read that would only return
        // EAGAIN.
        if (static_cast<std::size_t>(n) < sizeof chunk) break;
    }
    std::size_t used = 0;
    // Only whole records are decoded. With recordBytes 16 and 40 bytes pending, two records go out
    // and 8 bytes wait for the next read.
    while (pending_.size() - used >= layout_.recordBytes) {
        const unsigned char* record = pending_.data() + used;
        for (std::size_t k = 0; k < sensors_.size(); ++k) {
            std::array<double, 3> raw;
            for (int i = 0; i < 3; ++i) {
                std::size_t e = elements_[k][i];
                raw[i] = static_cast<double>(scanValue(record + layout_.offsets[e], elementTypes_[e]));
            }
            // Every record of one read gets the same `now`, so the limiter sends at most the first
            // immediately and keeps only the newest of the rest pending.
            emit(sensors_[k], raw, now, sink);
        }
        used += layout_.recordBytes;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    return true;
}

void MotionDevice::poll(const SampleSink& sink, double now) {
    for (const auto& s : sensors_) {
        std::array<double, 3> raw;
        bool ok = true;
        // The first unreadable axis stops the loop, and the sensor is skipped this round.
        for (int i = 0; i < 3 && ok; ++i) {
            auto v = folder_.readNumber("in_" + s.prefix + "_" + kAxes[i] + "_raw");
            ok = v.has_value();
            if (ok) raw[i] = *v;
        }
        if (ok) emit(s, raw, now, sink);
    }
}

void MotionDevice::emit(const SensorSetup& s, const std::array<double, 3>& raw, double now,
                        const SampleSink& sink) const {
    std::array<double, 3> si;
    // The offset is added before scaling: raw 100, offset 0 and scale 0.0098 give 0.98.
    for (int i = 0; i < 3; ++i) si[i] = (raw[i] + s.offset[i]) * s.scale[i];
    auto turned = applyMatrix(s.matrix, si);
    for (double& v : turned) v *= s.toOutput;
    sink({s.kind, turned[0], turned[1], turned[2], now});
}

void MotionDevice::restore() {
    if (bufferFd_ >= 0) ::close(bufferFd_);
    bufferFd_ = -1;
    // Reverse order means an attribute changed twice ends with the value first found.
    for (auto it = changed_.rbegin(); it != changed_.rend(); ++it) folder_.write(it->first, it->second);
    // Cleared, so a later restore call writes nothing.
    changed_.clear();
}

}  // namespace tonavirk::motiontool
