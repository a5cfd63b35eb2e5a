// SPDX-License-Identifier: GPL-3.0-or-later
// The fan speed: hwmon's fan inputs on fake machines modelled on real ones
// (tests/fixtures/<machine>/*.umockdev), and the reader over them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "linux/hwmon_fans.h"
#include "readers/fan_reader.h"
#include "support/recorder.h"
#include "support/umockdev_testbed.h"

namespace tonavirk {
namespace {

using testing::Recorder;
using testing::Testbed;

// The ThinkPad recording's fan chip, whose fan1_input the running-reader test rewrites.
const std::string kThinkPadFan = "/sys/devices/platform/thinkpad_hwmon/hwmon/hwmon1";

std::string fixture(const std::string& name) {
    return std::string(TONAVIRK_FIXTURES) + "/" + name;
}

// The speed is the largest reading in range: 0 counts as a stopped fan, 65535 and 70000 are
// skipped, and NaN or negative values are skipped too, so a list holding only such readings gives
// nothing.
TEST(FanSpeedTest, TheFastestFanThatReadsAsAFan) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        std::vector<double> rpms;
        std::optional<double> speed;
    } cases[] = {
        {{}, std::nullopt},
        {{2329}, 2329},
        {{1200, 3400, 0}, 3400},
        {{0}, 0},               // a stopped fan is a reading
        {{65535, 1800}, 1800},  // a chip's "no reading"
        {{nan, -1, 70000}, std::nullopt},
    };
    // PrintToString puts the failing input list into the message.
    for (const auto& c : cases) EXPECT_EQ(fanSpeed(c.rpms), c.speed) << ::testing::PrintToString(c.rpms);
}

// For each machine this checks the names offered, what discovery reports (one found driver, or the
// reason in absent), the reader's channel count and a single tick's value.
TEST(HwmonFansTest, WhatEachMachineOffers) {
    const struct {
        std::vector<const char*> files;
        std::vector<std::string> names;
        std::optional<double> speed;
        const char* found;  // the driver, or the reason nothing is read
    } cases[] = {
        {{"thinkpad-t480/hwmon.umockdev"}, {"thinkpad"}, 2329, "thinkpad_hwmon"},
        {{"macbook-pro-intel/hwmon.umockdev"}, {"Exhaust"}, 2161, "applesmc"},
        {{"desktop/hidraw.umockdev"}, {}, std::nullopt, "no hwmon fan inputs in /sys/class/hwmon"},
    };
    for (const auto& c : cases) {
        // Each case has its own Testbed, so one machine's recordings do not mix with the next
        // machine's.
        Testbed bed;
        ASSERT_TRUE(Testbed::active()) << "run without umockdev's preload library";
        for (const char* f : c.files) ASSERT_TRUE(bed.addFile(fixture(f)));
        auto source = std::make_unique<HwmonFans>();
        // Discovery and the names are read before the source is moved into the reader.
        const Discovery d = source->discovery();
        std::vector<std::string> names;
        for (std::size_t i = 0; i < source->count(); ++i) names.push_back(source->name(i));
        EXPECT_EQ(names, c.names) << c.files[0];
        if (c.speed) {
            ASSERT_EQ(d.found.size(), 1u) << c.files[0];
            EXPECT_EQ(d.found[0].driver, c.found);
            EXPECT_TRUE(d.absent.empty());
        } else {
            EXPECT_EQ(d.absent, c.found);
        }
        // source is moved from here, so it must not be used after this line.
        auto reader = FanReader::create(std::move(source));
        EXPECT_EQ(reader->channels().size(), c.speed ? 1u : 0u) << c.files[0];
        Recorder rec;
        reader->tick(rec.callback());
        EXPECT_EQ(testing::lastValue(rec.take(), "mac.fanSpeed"), c.speed) << c.files[0];
    }
}

TEST(HwmonFansTest, RunningReaderFollowsTheFanAndSkipsWhatDoesNotRead) {
    Testbed bed;
    ASSERT_TRUE(Testbed::active()) << "run without umockdev's preload library";
    ASSERT_TRUE(bed.addFile(fixture("thinkpad-t480/hwmon.umockdev")));
    auto reader = FanReader::create(std::make_unique<HwmonFans>());
    Recorder rec;
    // After start, ticks run on their own; each bed.set is waited for, and 0 has to arrive as a
    // reading rather than be dropped.
    reader->start(rec.callback());
    EXPECT_TRUE(rec.waitFor("mac.fanSpeed", [](double v) { return v == 2329.0; }));
    bed.set(kThinkPadFan, "fan1_input", "4100\n");
    EXPECT_TRUE(rec.waitFor("mac.fanSpeed", [](double v) { return v == 4100.0; }));
    bed.set(kThinkPadFan, "fan1_input", "0\n");  // the fan stops when the machine is cool
    EXPECT_TRUE(rec.waitFor("mac.fanSpeed", [](double v) { return v == 0.0; }));
    reader->stop();
    // Text that is no number is no reading: the tick sends nothing.
    bed.set(kThinkPadFan, "fan1_input", "-EIO\n");
    // A fresh Recorder, so readings the running reader sent before stop do not count.
    Recorder after;
    reader->tick(after.callback());
    EXPECT_TRUE(after.take().empty());
}

}  // namespace
}  // namespace tonavirk
