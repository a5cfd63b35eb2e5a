// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "motion-tool/device_folder.h"
#include "motion-tool/iio_format.h"
#include "motion-tool/motion_sample.h"

namespace tonavirk::motiontool {

// An IIO device with an accelerometer, a gyroscope or both. Found under
// /sys/bus/iio/devices, woken (sampling frequency, buffer) and read through its
// buffer in /dev where it offers one, by polling its sysfs values otherwise.
class MotionDevice {
public:
    // The motion sensors of this machine, found but not yet touched: at most one
    // accelerometer and one gyroscope (a device may carry both).
    static std::vector<std::unique_ptr<MotionDevice>> find();

    MotionDevice(const MotionDevice&) = delete;
    MotionDevice& operator=(const MotionDevice&) = delete;
    ~MotionDevice();

    // Takes the device for this process until it ends; false when another process has it.
    bool lock() const { return folder_.lock(); }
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

    struct Sensor {
        SensorKind kind = SensorKind::Accelerometer;
        std::string prefix;  // "accel" or "anglvel"
        std::array<double, 3> scale{1, 1, 1};
        std::array<double, 3> offset{0, 0, 0};
        Matrix matrix = kIdentity;
        double toOutput = 1;                   // SI unit to g or degrees per second
        std::array<std::size_t, 3> element{};  // positions in elements_ (buffered)
    };

    const std::string& folder() const { return folder_.path(); }
    const std::vector<Sensor>& sensors() const { return sensors_; }

private:
    MotionDevice(DeviceFolder folder, std::string devNode, std::vector<Sensor> sensors);
    bool startBuffer();
    void stopBuffer();
    bool write(const std::string& attribute, const std::string& value);
    void emit(const Sensor& sensor, const std::array<double, 3>& raw, double now, const SampleSink& sink) const;

    DeviceFolder folder_;  // the real /sys/devices/... folder, held open
    std::string devNode_;  // /dev/iio:deviceN
    std::vector<Sensor> sensors_;
    std::vector<std::pair<std::string, std::string>> changed_;  // attribute, value found
    std::vector<ScanType> elementTypes_;
    ScanLayout layout_;
    std::vector<unsigned char> pending_;
    int bufferFd_ = -1;
};

// The mount matrix to use: udev's ACCEL_MOUNT_MATRIX (hwdb corrections) before the
// driver's attributes, given in the order to try; the first that parses, else identity.
Matrix chooseMountMatrix(const std::optional<std::string>& udevProperty,
                         const std::vector<std::optional<std::string>>& attributes);

}  // namespace tonavirk::motiontool
