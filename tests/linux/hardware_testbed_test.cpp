// SPDX-License-Identifier: GPL-3.0-or-later
// The Linux lid, light and chip-temperature sources, and the readers over them, on fake machines
// modelled on real ones (tests/fixtures/<machine>/*.umockdev).
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "linux/hidraw_lid.h"
#include "linux/hwmon_temperatures.h"
#include "linux/iio_light.h"
#include "readers/chip_temperature_reader.h"
#include "readers/lid_reader.h"
#include "readers/light_reader.h"
#include "support/recorder.h"
#include "support/umockdev_testbed.h"

namespace tonavirk {
namespace {

using testing::lastValue;
using testing::Recorder;
using testing::Testbed;

// Joins a recording's name onto the TONAVIRK_FIXTURES directory to give the full path
// Testbed::addFile loads.
std::string fixture(const std::string& name) {
    return std::string(TONAVIRK_FIXTURES) + "/" + name;
}

// Recordings loaded into a Testbed, so that the sources under test see that machine's devices
// under /sys and /dev.
const char* const kThinkPad = "thinkpad-t480/hwmon.umockdev";
const char* const kAmdLaptop = "rog-strix-g17-amd/hwmon.umockdev";
const char* const kMacHwmon = "macbook-pro-intel/hwmon.umockdev";
const char* const kMacHidraw = "macbook-pro-intel/hidraw.umockdev";
const char* const kTwoInOne = "yoga-2in1/iio.umockdev";
const char* const kDesktop = "desktop/hidraw.umockdev";

// Device directories inside those recordings that the tests rewrite or remove: the coretemp and
// k10temp chips, the NVMe drive's hwmon, and the sensor hub's light and hinge iio devices.
const std::string kCoretemp = "/sys/devices/platform/coretemp.0/hwmon/hwmon4";
const std::string kK10temp = "/sys/devices/pci0000:00/0000:00:18.3/hwmon/hwmon1";
const std::string kNvme = "/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/hwmon2";
const std::string kIsh = "/sys/devices/pci0000:00/0000:00:12.0/001F:8087:0AC2.0001/";
const std::string kAls = kIsh + "HID-SENSOR-200041.2.auto/iio:device3";
const std::string kHinge = kIsh + "HID-SENSOR-INT-020b.6.auto/iio:device4";

// Descriptors open on testbed device nodes: umockdev backs each open of such a node with
// a pseudo-terminal, while its own sockets come and go on its worker thread.
std::size_t openDeviceNodes() {
    // Each /proc/self/fd entry is a symbolic link to whatever the descriptor refers to; the "."
    // and ".." entries and the directory stream's own descriptor do not point into /dev/pts and so
    // are not counted.
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir)) {
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            // readlink does not terminate its result, so at most 255 bytes go into the zeroed
            // buffer and a trailing NUL is kept for the string_view.
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::string_view(target).starts_with("/dev/pts/")) {
                ++n;
            }
        }
        ::closedir(dir);
    }
    return n;
}

// Polls every 2 ms until exactly n nodes are open, because a tick still running may close or
// reopen a node after the call that set it off has returned; gives up after TickLog::kPatience.
bool waitForDeviceNodes(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + testing::TickLog::kPatience;
    while (openDeviceNodes() != n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Waits for a counter to reach `n`; false after the patience runs out.
bool waitUntil(const std::atomic<int>& counter, int n) {
    const auto deadline = std::chrono::steady_clock::now() + testing::TickLog::kPatience;
    // Only a lower bound is checked, since the counter may move past n between two polls.
    while (counter.load() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class MachineTest : public ::testing::Test {
protected:
    // Fails the test before any recording is loaded when umockdev's preload library is not in
    // effect.
    void SetUp() override { ASSERT_TRUE(Testbed::active()) << "run without umockdev's preload library"; }

    // An ASSERT inside this helper returns only from load itself: gtest records the failure, but
    // the calling test runs on.
    void load(std::initializer_list<const char*> files) {
        for (const char* f : files) ASSERT_TRUE(bed.addFile(fixture(f)));
    }

    Testbed bed;
};

// The names of what a light or chip-temperature source found, in its order.
template <typename Source>
std::vector<std::string> names(const Source& source) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < source.count(); ++i) out.push_back(source.name(i));
    return out;
}

TEST_F(MachineTest, WhatEachMachineOffers) {
    using Names = std::vector<std::string>;
    const struct {
        const char* machine;
        std::vector<const char*> files;
        LidSensorKind lid;
        std::string lidPath;
        Names lights;
        Names temperatures;
    } cases[] = {
        {"ThinkPad",
         {kThinkPad},
         LidSensorKind::none,
         "",
         {},
         {"Package id 0", "Core 0", "Core 1", "Core 2", "Core 3"}},
        {"AMD laptop", {kAmdLaptop}, LidSensorKind::none, "", {}, {"Tctl"}},
        {"MacBook",
         {kMacHwmon, kMacHidraw},
         LidSensorKind::featureReport,
         "/dev/hidraw2",
         {},
         {"TC0D", "TC0E", "TC0P", "Package id 0", "Core 0", "Core 1", "Core 2", "Core 3"}},
        {"2-in-1", {kTwoInOne}, LidSensorKind::angle, "/sys/bus/iio/devices/iio:device4/", {"als"}, {}},
        {"desktop", {kDesktop}, LidSensorKind::none, "", {}, {}},
    };
    // Each case builds its own Testbed so that one machine's files are dropped when the case ends,
    // before the next machine's sources are made.
    for (const auto& c : cases) {
        Testbed machine;
        for (const char* f : c.files) ASSERT_TRUE(machine.addFile(fixture(f)));
        // The sources are created only after the recording is added, so they see this machine's
        // devices; kind tells whether the lid is read as a hidraw feature report or as an iio
        // angle, and path names the node or directory used.
        HidrawLid lid;
        EXPECT_EQ(lid.kind(), c.lid) << c.machine;
        EXPECT_EQ(lid.path(), c.lidPath) << c.machine;
        EXPECT_EQ(names(IioLight()), c.lights) << c.machine;
        EXPECT_EQ(names(HwmonTemperatures()), c.temperatures) << c.machine;
    }
}

// The desktop recording has no lid, light or chip-temperature device, so every reader offers no
// channel and must send nothing across start and stop.
TEST_F(MachineTest, ReadersOnMachinesWithoutTheSensorsOfferNothing) {
    load({kDesktop});
    auto lid = LidReader::create(std::make_unique<HidrawLid>());
    auto light = LightReader::create(std::make_unique<IioLight>());
    auto chip = ChipTemperatureReader::create(std::make_unique<HwmonTemperatures>());
    EXPECT_TRUE(lid->channels().empty());
    EXPECT_TRUE(light->channels().empty());
    EXPECT_TRUE(chip->channels().empty());
    Recorder rec;
    light->start(rec.callback());  // ticks with nothing to read
    chip->start(rec.callback());
    // lid is stopped without having been started, which must not fail.
    lid->stop();
    light->stop();
    chip->stop();
    EXPECT_TRUE(rec.take().empty());
}

// Runs a single tick directly on the test's thread instead of through start, and returns what that
// tick sent.
std::vector<testing::Reading> tickOnce(PolledReader& reader) {
    Recorder rec;
    reader.tick(rec.callback());
    return rec.take();
}

TEST_F(MachineTest, ThinkPadChipTemperatureIsTheHottestProcessorInputAndFollowsIt) {
    load({kThinkPad});
    auto reader = ChipTemperatureReader::create(std::make_unique<HwmonTemperatures>());
    ASSERT_EQ(reader->channels().size(), 1u);
    EXPECT_EQ(reader->channels()[0].id, "mac.chipTemp");
    EXPECT_EQ(reader->dies().size(), 5u);  // coretemp's package and cores; no "tdie": all five count

    const struct {
        const char* change;
        std::string device;
        const char* attribute;
        const char* value;
        std::optional<double> chip;
    } steps[] = {
        {"as found (zeros and the empty iwlwifi input left out)", "", nullptr, nullptr, 54.0},
        {"package heats up", kCoretemp, "temp1_input", "97000\n", 97.0},
        {"at 150 it is a bad reading", kCoretemp, "temp1_input", "150000\n", 53.0},
        {"the radio and the drive run hotter than the cores: not the processor", kNvme, "temp1_input", "70000\n", 53.0},
        {"garbage", kCoretemp, "temp1_input", "N/A\n", 53.0},
        {"a core catches up", kCoretemp, "temp3_input", "149999\n", 149.999},
    };
    // Steps without an attribute tick on the recording as found. Inputs of 150 °C and above count
    // as bad, so once the package reads 150000 the hottest core, 53 °C, is reported; the NVMe
    // drive at 70 °C is never taken, and 149999 is just under the limit.
    for (const auto& s : steps) {
        if (s.attribute) bed.set(s.device, s.attribute, s.value);
        EXPECT_EQ(lastValue(tickOnce(*reader), "mac.chipTemp"), s.chip) << s.change;
    }
    // The coretemp driver goes away (module unloaded): nothing to say until it is found again.
    bed.remove(kCoretemp);
    EXPECT_EQ(lastValue(tickOnce(*reader), "mac.chipTemp"), std::nullopt);
}

// Recordings of real machines from public bug reports: what the chip temperature is.
TEST_F(MachineTest, ChipTemperatureOnRecordedMachinesIsTheProcessors) {
    const struct {
        const char* file;
        std::vector<std::string> offered;
        double chip;
    } cases[] = {
        // acpitz's unwired zone reads 127 °C, hotter than anything real.
        {"hp-probook-440-g3/hwmon.umockdev", {"Package id 0", "Core 0", "Core 1"}, 45.0},
        // The NVMe drive is never read; the radio, GPU and ACPI zones are not the processor.
        {"amd-laptop-k10temp/hwmon.umockdev", {"Tctl"}, 57.0},
    };
    // The source is made twice: once to list what it offers, and once to be handed to the reader.
    for (const auto& c : cases) {
        Testbed machine;
        ASSERT_TRUE(machine.addFile(fixture(c.file)));
        EXPECT_EQ(names(HwmonTemperatures()), c.offered) << c.file;
        auto reader = ChipTemperatureReader::create(std::make_unique<HwmonTemperatures>());
        EXPECT_EQ(lastValue(tickOnce(*reader), "mac.chipTemp"), c.chip) << c.file;
    }
}

// After start, ticks run on their own, so the test waits for the first value, rewrites the package
// input, and waits for 88000 / 1000 = 88 °C to show up.
TEST_F(MachineTest, RunningReaderFollowsTheTemperature) {
    load({kThinkPad});
    auto reader = ChipTemperatureReader::create(std::make_unique<HwmonTemperatures>());
    Recorder rec;
    reader->start(rec.callback());
    EXPECT_TRUE(rec.waitFor("mac.chipTemp", [](double v) { return v == 54.0; }));
    bed.set(kCoretemp, "temp1_input", "88000\n");
    EXPECT_TRUE(rec.waitFor("mac.chipTemp", [](double v) { return v == 88.0; }));
    reader->stop();
}

// Without a Tdie label, k10temp's Tctl is the one die, so its 39 °C is the chip temperature
// however hot the other chips read.
TEST_F(MachineTest, AmdDieIsTctlUnlessATdieShows) {
    {
        Testbed machine;
        ASSERT_TRUE(machine.addFile(fixture(kAmdLaptop)));
        machine.set(kK10temp, "temp1_input", "39000\n");  // cooler than acpitz, the GPU and the radio
        auto reader = ChipTemperatureReader::create(std::make_unique<HwmonTemperatures>());
        EXPECT_EQ(reader->dies().size(), 1u);
        EXPECT_EQ(lastValue(tickOnce(*reader), "mac.chipTemp"), 39.0);
    }
    {
        // A CPU of k10temp's offset table also shows Tdie: then it alone is the chip.
        Testbed machine;
        ASSERT_TRUE(machine.addFile(fixture(kAmdLaptop)));
        machine.set(kK10temp, "temp2_label", "Tdie\n");
        machine.set(kK10temp, "temp2_input", "44125\n");
        auto reader = ChipTemperatureReader::create(std::make_unique<HwmonTemperatures>());
        // With Tdie added there is still one die, and the chip reads 44125 / 1000 = 44.125 °C from
        // Tdie rather than from Tctl.
        ASSERT_EQ(reader->dies().size(), 1u);
        EXPECT_EQ(lastValue(tickOnce(*reader), "mac.chipTemp"), 44.125);
    }
}

TEST_F(MachineTest, MacBookTemperaturesFromTheSmcAndTheCores) {
    // Only the hwmon recording is loaded here, so no hidraw node plays a part.
    load({kMacHwmon});
    // The SMC's light pair is no lux: no light channel.
    EXPECT_TRUE(LightReader::create(std::make_unique<IioLight>())->channels().empty());
    auto reader = ChipTemperatureReader::create(std::make_unique<HwmonTemperatures>());
    ASSERT_EQ(reader->channels().size(), 1u);
    // The expected 61 °C is drawn from the SMC and coretemp inputs this recording offers.
    EXPECT_EQ(lastValue(tickOnce(*reader), "mac.chipTemp"), 61.0);
}

// Light is (raw + offset) × scale: raw 5000 at the recording's scale gives 500; an offset of 100
// gives (5000 + 100) × 0.1 = 510; scale 0.01 gives 51; raw −100 cancels the offset to 0; raw 900
// gives (900 + 100) × 0.01 = 10.
TEST_F(MachineTest, TwoInOneLightIsRawPlusOffsetTimesScale) {
    load({kTwoInOne});
    auto reader = LightReader::create(std::make_unique<IioLight>());
    ASSERT_EQ(reader->channels().size(), 1u);
    EXPECT_EQ(reader->channels()[0].id, "mac.light");

    const struct {
        const char* change;
        const char* attribute;
        const char* value;
        std::optional<double> lux;
    } steps[] = {
        {"as found", nullptr, nullptr, 247.0},
        {"brighter", "in_illuminance_raw", "5000\n", 500.0},
        {"an offset", "in_illuminance_offset", "100\n", 510.0},
        {"a finer scale", "in_illuminance_scale", "0.010000\n", 51.0},
        {"dark", "in_illuminance_raw", "-100\n", 0.0},
        {"unreadable value", "in_illuminance_raw", "\n", std::nullopt},
        {"back", "in_illuminance_raw", "900\n", 10.0},
    };
    for (const auto& s : steps) {
        if (s.attribute) bed.set(kAls, s.attribute, s.value);
        auto got = lastValue(tickOnce(*reader), "mac.light");
        // Presence is compared first, so an unreadable step fails cleanly instead of dereferencing
        // an empty optional; values get a small tolerance because 0.1 and 0.01 are not exact in
        // binary.
        ASSERT_EQ(got.has_value(), s.lux.has_value()) << s.change;
        if (got) {
            EXPECT_NEAR(*got, *s.lux, 1e-9) << s.change;
        }
    }
    // The sensor hub's light sensor goes away: skipped, nothing else happens.
    bed.remove(kAls);
    // The tick sends nothing at all, not even for other channels.
    EXPECT_TRUE(tickOnce(*reader).empty());
}

// A raw file that is already empty when the reader is made takes the channel away entirely, unlike
// an unreadable tick later on, which only skips that one reading.
TEST_F(MachineTest, ALightSensorThatDoesNotReadIsNotOffered) {
    load({kTwoInOne});
    bed.set(kAls, "in_illuminance_raw", "");
    auto reader = LightReader::create(std::make_unique<IioLight>());
    EXPECT_TRUE(reader->channels().empty());
}

// In this recording the angle follows in_angl0_raw degree for degree, with no limit at 180 (tent
// reads 300); text that is no number gives no reading for that tick, and the next good value is
// reported again.
TEST_F(MachineTest, TwoInOneLidFromTheHinge) {
    load({kTwoInOne});
    auto reader = LidReader::create(std::make_unique<HidrawLid>());
    ASSERT_EQ(reader->channels().size(), 1u);
    const struct {
        const char* change;
        const char* value;
        std::optional<double> degrees;
    } steps[] = {
        {"as found", nullptr, 135.0}, {"closing", "30\n", 30.0},        {"flat", "180\n", 180.0},
        {"tent", "300\n", 300.0},     {"garbage", "x\n", std::nullopt}, {"back", "95\n", 95.0},
    };
    for (const auto& s : steps) {
        if (s.value) bed.set(kHinge, "in_angl0_raw", s.value);
        Recorder rec;
        reader->tick(rec.callback());
        auto got = lastValue(rec.take(), "mac.lid");
        ASSERT_EQ(got.has_value(), s.degrees.has_value()) << s.change;
        if (got) {
            EXPECT_NEAR(*got, *s.degrees, 1e-4) << s.change;
        }
    }
    // Once the hinge device is removed, a tick sends nothing.
    bed.remove(kHinge);
    Recorder rec;
    reader->tick(rec.callback());
    EXPECT_TRUE(rec.take().empty());
}

// The lid sensor's side of the hidraw ioctls: device info and feature report 1.
class LidDevice {
public:
    // Routes every handle-ioctl signal of a new umockdev handler to onIoctl, with this object as
    // the data pointer; the handler sees requests only once a test attaches it to a node through
    // Testbed::attachIoctl.
    LidDevice() : handler_(umockdev_ioctl_base_new()) {
        g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&LidDevice::onIoctl), this);
    }
    // onIoctl holds a bare pointer to this object, so the handler must not be signalled after the
    // object is gone.
    ~LidDevice() { g_clear_object(&handler_); }

    UMockdevIoctlBase* handler() const { return handler_; }

    // Angle in degrees returned in feature report 1; the tests expect 110 as the first reading.
    // The fields are atomics because requests are answered outside the test's own thread while the
    // test reads and changes these values.
    std::atomic<int> angle{110};
    std::atomic<int> replyLength{8};  // bytes the device gives back
    std::atomic<int> failure{0};      // errno of every ioctl while set (ENODEV: unplugged)
    // Vendor id returned by HIDIOCGRAWINFO; 0x05AC matches the id in the recorded uevent, and any
    // other value makes the node look like a different device.
    std::atomic<int> vendor{0x05AC};
    std::atomic<int> featureRequests{0};
    std::atomic<int> failedRequests{0};  // feature requests answered with `failure`
    std::atomic<int> infoRequests{0};
    // Report id and buffer length of the last feature request, kept at −1 until a request arrives.
    std::atomic<int> askedId{-1};
    std::atomic<int> askedSize{-1};

private:
    // Answers every ioctl on the attached node and returns TRUE, so the request is treated as
    // handled here; the outcome goes back to the caller as a result and an errno through
    // umockdev_ioctl_client_complete.
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
        auto* self = static_cast<LidDevice*>(data);
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        // Matches HIDIOCGFEATURE for any buffer length: type 'H', number 7 and read-write
        // direction, with the length carried in the request's size field.
        const bool feature =
            _IOC_TYPE(request) == 'H' && _IOC_NR(request) == 7 && _IOC_DIR(request) == (_IOC_READ | _IOC_WRITE);
        // While failure is set, every request fails with that errno, but only feature requests are
        // counted, so failedRequests shows that the reader has actually met the failure.
        if (int e = self->failure.load()) {
            umockdev_ioctl_client_complete(client, -1, e);
            if (feature) {
                ++self->failedRequests;
                ++self->featureRequests;
            }
            return TRUE;
        }
        if (request == HIDIOCGRAWINFO) {
            ++self->infoRequests;
            // Maps the caller's hidraw_devinfo so that the struct filled in below is written back
            // into the reader's memory.
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_devinfo), nullptr);
            hidraw_devinfo info{};
            info.bustype = 3;
            // hidraw_devinfo holds vendor and product as signed 16-bit fields, hence the casts;
            // 0x8104 matches the product in the recorded uevent.
            info.vendor = static_cast<__s16>(self->vendor.load());
            info.product = static_cast<__s16>(0x8104);
            umockdev_ioctl_data_update(d, 0, reinterpret_cast<guint8*>(&info), sizeof info);
            umockdev_ioctl_data_unref(d);
            umockdev_ioctl_client_complete(client, 0, 0);
        } else if (feature) {
            const gsize size = _IOC_SIZE(request);
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
            // The first byte of the caller's buffer is the report id it asks for; a request with a
            // zero-length buffer has no id and is recorded as −1.
            self->askedId = size > 0 ? d->data[0] : -1;
            self->askedSize = static_cast<int>(size);
            // Only report 1 exists: any other id, or an empty buffer, fails with EINVAL and is
            // still counted as answered.
            if (size == 0 || d->data[0] != 1) {
                umockdev_ioctl_data_unref(d);
                umockdev_ioctl_client_complete(client, -1, EINVAL);
            } else {
                const int angle = self->angle.load();
                // Report 1 is the id byte followed by the angle in little-endian order: 300 gives
                // 0x2C then 0x01, which is why the tests use 256 and 300 to exercise the high
                // byte.
                guint8 report[8] = {1, guint8(angle & 0xFF), guint8(angle >> 8), 0, 0, 0, 0, 0};
                // The reply is cut to the smallest of the caller's size, the 8-byte report and
                // replyLength; with replyLength 2 only the id and the angle's low byte arrive, and
                // the returned length tells the reader how many bytes are valid.
                const gsize n = std::min<gsize>({size, sizeof report, gsize(self->replyLength.load())});
                umockdev_ioctl_data_update(d, 0, report, n);
                umockdev_ioctl_data_unref(d);
                umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
            }
            // Because the count rises only after complete, a waiter that sees it go up knows that
            // request's answer has already gone out.
            ++self->featureRequests;  // counted once answered
        } else {
            // Any other request is refused with ENOTTY, the errno for an ioctl that a device does
            // not support.
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
        }
        return TRUE;
    }

    UMockdevIoctlBase* handler_;
};

class MacBookLidTest : public MachineTest {
protected:
    // Loads the MacBook hidraw recording and has the LidDevice answer every ioctl on /dev/hidraw2,
    // the node HidrawLid finds in that recording.
    void SetUp() override {
        MachineTest::SetUp();
        load({kMacHidraw});
        ASSERT_TRUE(bed.attachIoctl("/dev/hidraw2", device.handler()));
    }
    // Lets the running reader make `n` more requests; the ticks before the last are over.
    bool moreRequests(int n) { return waitUntil(device.featureRequests, device.featureRequests.load() + n); }

    LidDevice device;
};

TEST_F(MacBookLidTest, RunningReaderFollowsTheAngle) {
    auto reader = LidReader::create(std::make_unique<HidrawLid>());
    ASSERT_EQ(reader->channels().size(), 1u);
    Recorder rec;
    reader->start(rec.callback());
    EXPECT_TRUE(rec.waitFor("mac.lid", [](double v) { return v == 110; }));
    // The first reading also shows that the reader asks for report 1 with an 8-byte buffer.
    EXPECT_EQ(device.askedId, 1);
    EXPECT_EQ(device.askedSize, 8);
    // Each angle is waited for, since the running reader only picks the new value up on a later
    // tick.
    for (int angle : {35, 256, 300, 0}) {
        device.angle = angle;
        EXPECT_TRUE(rec.waitFor("mac.lid", [angle](double v) { return v == angle; })) << angle;
    }
    reader->stop();
}

TEST_F(MacBookLidTest, ShortReportsAreSkipped) {
    auto reader = LidReader::create(std::make_unique<HidrawLid>());
    Recorder rec;
    reader->start(rec.callback());
    ASSERT_TRUE(rec.waitFor("mac.lid"));
    // For each length, one request is let through first so that a tick that may still have used
    // the old length finishes, its readings are thrown away, and then two more requests are
    // gathered.
    for (int length : {2, 1, 0, 3}) {
        device.replyLength = length;
        ASSERT_TRUE(moreRequests(1));  // a tick that may have had the old length is over
        rec.take();
        ASSERT_TRUE(moreRequests(2));
        auto readings = rec.take();
        // Three bytes carry the report id and both angle bytes; anything shorter gives no reading,
        // while replyLength 3 brings 110 back.
        if (length < 3) {
            EXPECT_EQ(lastValue(readings, "mac.lid"), std::nullopt) << length;
        } else {
            EXPECT_EQ(lastValue(readings, "mac.lid"), 110.0) << length;
        }
    }
    reader->stop();
}

TEST_F(MacBookLidTest, UnpluggedSensorIsLetGoAndOpenedAgainAtTheNextStart) {
    // A baseline, so that only the nodes the reader opens are counted.
    const std::size_t before = openDeviceNodes();
    {
        auto reader = LidReader::create(std::make_unique<HidrawLid>());
        Recorder rec;
        reader->start(rec.callback());
        ASSERT_TRUE(rec.waitFor("mac.lid"));
        // A running reader holds exactly one node open.
        EXPECT_EQ(openDeviceNodes(), before + 1);
        // Remembered so that the reopening after the next start shows up as more info requests.
        const int infos = device.infoRequests;
        device.failure = ENODEV;
        // Not moreRequests: a request already past the check may be answered normally.
        ASSERT_TRUE(waitUntil(device.failedRequests, 1));
        device.failure = 0;
        // Let go: no more requests until the next start, and no readings.
        rec.take();
        // The feature request count is read between two 150 ms waits and must not change across
        // the second one, showing that the reader stopped asking after the failure.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const int requests = device.featureRequests;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(device.featureRequests, requests);
        EXPECT_TRUE(rec.take().empty());
        reader->stop();
        // stop closes the node the reader let go of, so the count is back at the baseline.
        EXPECT_EQ(openDeviceNodes(), before);

        // The next start opens the node again and checks it with HIDIOCGRAWINFO before the feature
        // report reads 110.
        reader->start(rec.callback());
        EXPECT_TRUE(rec.waitFor("mac.lid", [](double v) { return v == 110; }));
        EXPECT_GT(device.infoRequests, infos);  // opened and checked again
        reader->stop();
        // Restarting many times keeps one descriptor.
        for (int i = 0; i < 20; ++i) {
            reader->start(rec.callback());
            reader->stop();
        }
        rec.take();
        reader->start(rec.callback());
        EXPECT_TRUE(rec.waitFor("mac.lid"));
        reader->stop();
        // Waited for: a tick of an earlier start may still be between closing the node
        // and opening it again. A descriptor kept per restart would show as more.
        EXPECT_TRUE(waitForDeviceNodes(before + 1)) << openDeviceNodes();
    }
    // A tick still running holds the reader a moment longer; the node closes with it.
    EXPECT_TRUE(waitForDeviceNodes(before));
}

TEST_F(MacBookLidTest, ANodeThatNowBelongsToAnotherDeviceIsNotAsked) {
    // The node matched the sensor when the reader was created, but at start the info check now
    // reports another vendor, so no feature report is asked for and nothing is sent.
    device.vendor = 0x046D;
    auto reader = LidReader::create(std::make_unique<HidrawLid>());
    ASSERT_EQ(reader->channels().size(), 1u);  // found as the sensor when the reader was made
    Recorder rec;
    reader->start(rec.callback());
    ASSERT_TRUE(waitUntil(device.infoRequests, 1));
    // Gives the running reader 200 ms in which it could ask, had it kept the node.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reader->stop();
    EXPECT_EQ(device.featureRequests, 0);
    EXPECT_TRUE(rec.take().empty());
}

}  // namespace
}  // namespace tonavirk
