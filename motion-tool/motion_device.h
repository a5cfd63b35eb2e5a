// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "motion-tool/device_folder.h"
#include "motion-tool/iio_format.h"
#include "motion-tool/motion_sample.h"
#include "motion-tool/sensor_discovery.h"

namespace tonavirk::motiontool {

// An IIO device with an accelerometer, a gyroscope or both, as found: woken (sampling
// frequency, buffer) and read through its buffer in /dev where it offers one, by polling
// its sysfs values otherwise; put back as it was found.
class MotionDevice {
public:
    // The device held open; nothing when its folder does not open.
    static std::unique_ptr<MotionDevice> open(FoundDevice found);

    MotionDevice(const MotionDevice&) = delete;
    MotionDevice& operator=(const MotionDevice&) = delete;
    ~MotionDevice();

    // Takes the device for this process until it ends, through its lock file in the tools'
    // lock folder (tool_lock.h), made by `owner`: 0, EWOULDBLOCK when another process has
    // it, another errno when it cannot be made.
    int lock(int lockFolderFd, uid_t owner);
    // Sets the sampling frequency and starts the buffer where the device has one.
    void wake();
    // The buffer's descriptor to wait on; -1 for a polled device.
    int bufferFd() const { return bufferFd_; }
    // Reads what the buffer holds and hands out each complete record's samples, stamped
    // `now`. False when the buffer has failed; the device is polled from then on.
    bool readBuffer(const SampleSink& sink, double now);
    // Reads the raw sysfs values once.
    void poll(const SampleSink& sink, double now);
    // Writes back every attribute changed at wake-up, last change first.
    void restore();

private:
    MotionDevice(DeviceFolder folder, std::string devNode, std::vector<SensorSetup> sensors);
    bool startBuffer();
    void stopBuffer();
    bool write(const std::string& attribute, const std::string& value);
    void emit(const SensorSetup& sensor, const std::array<double, 3>& raw, double now, const SampleSink& sink) const;

    DeviceFolder folder_;  // the real /sys/devices/... folder, held open
    std::string devNode_;  // /dev/iio:deviceN
    std::vector<SensorSetup> sensors_;
    std::vector<std::pair<std::string, std::string>> changed_;  // attribute, value found
    // Buffered: each sensor's x, y and z as positions among the record's elements.
    std::vector<std::array<std::size_t, 3>> elements_;
    std::vector<ScanType> elementTypes_;
    ScanLayout layout_;
    std::vector<unsigned char> pending_;
    int bufferFd_ = -1;
    int lockFd_ = -1;
};

}  // namespace tonavirk::motiontool
