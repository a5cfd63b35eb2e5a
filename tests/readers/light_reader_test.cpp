// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "readers/fake_sensors.h"
#include "readers/light_reader.h"
#include "support/recorder.h"

namespace tonavirk {
namespace {

using testing::FakeLightSource;
using testing::FakeSensors;
using testing::lastValue;
using testing::Recorder;

// Quiet NaN fed to the sensor to show that the reader passes it through instead of filtering it
// out.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Owns fake sensor state behind a shared_ptr that every reader built by reader() also holds, so a
// test can change sensor values after the reader exists and the next tick sees them.
struct Light {
    std::shared_ptr<FakeSensors> state = std::make_shared<FakeSensors>();

    explicit Light(std::vector<FakeSensors::Sensor> sensors = {}) { state->sensors = std::move(sensors); }
    std::shared_ptr<LightReader> reader() { return LightReader::create(std::make_unique<FakeLightSource>(state)); }
};

// Runs one tick on the calling thread with a fresh Recorder and returns what that tick emitted,
// with no poller involved.
std::vector<testing::Reading> tickOnce(LightReader& reader) {
    Recorder rec;
    reader.tick(rec.callback());
    return rec.take();
}

// The channel depends only on the sensor list being non-empty: a first sensor with no value
// (nullopt) still gets it offered, and only an empty list gives no channels.
TEST(LightReaderTest, OneChannelWhenTheSourceHasSensorsWithItsDescriptor) {
    const struct {
        const char* name;
        std::vector<FakeSensors::Sensor> sensors;
        bool offered;
    } cases[] = {
        {"one sensor", {{"als", 10}}, true},
        {"two sensors, the first not reading", {{"als", std::nullopt}, {"acpi-als", 3}}, true},
        {"no sensors", {}, false},
    };
    const auto expected = nlohmann::json::parse(R"json([
      {"id":"mac.light","kind":"light","label":"Light","unit":"lx","range":[0,10000],"adaptive":true,
       "minSpan":30,"rateHz":2}
    ])json");
    for (const auto& c : cases) {
        Light light(c.sensors);
        auto reader = light.reader();
        nlohmann::json got = nlohmann::json::array();
        for (const auto& channel : reader->channels()) got.push_back(channel.json());
        EXPECT_EQ(got, c.offered ? expected : nlohmann::json::array()) << c.name;
    }
}

TEST(LightReaderTest, ReadsTheFirstSensorOnlyAndPassesItsValueUnchanged) {
    const struct {
        std::optional<double> first;
        std::optional<double> emitted;
    } cases[] = {
        {0.0, 0.0}, {123.4, 123.4}, {-5.0, -5.0}, {25000.0, 25000.0}, {kNaN, kNaN}, {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The second sensor reads 77, so a fallback to it would change the emitted value; reads(1)
        // staying 0 shows it was never even queried.
        Light light({{"als", c.first}, {"second", 77}});
        auto reader = light.reader();
        auto got = lastValue(tickOnce(*reader), "mac.light");
        ASSERT_EQ(got.has_value(), c.emitted.has_value());
        // NaN never equals itself, so EXPECT_EQ would fail on a correct NaN pass-through; this
        // branch checks isnan instead.
        if (got && std::isnan(*c.emitted)) {
            EXPECT_TRUE(std::isnan(*got));  // the bridge drops it, not the reader
        } else {
            EXPECT_EQ(got, c.emitted);
        }
        EXPECT_EQ(light.state->reads(1), 0);
    }
}

TEST(LightReaderTest, EveryTickEmitsWhileStartedAndTheValueFollows) {
    Light light({{"als", 300}});
    auto reader = light.reader();
    Recorder rec;
    reader->start(rec.callback());
    // Waiting for two emissions shows that ticking repeats and does not stop after the immediate
    // first tick.
    ASSERT_TRUE(rec.waitForCount("mac.light", 2));
    EXPECT_EQ(lastValue(rec.take(), "mac.light"), 300);
    // Changes sensor 0 in the shared state; the reader has no cached value, so a later tick
    // reports 12.
    light.state->set(0, 12);
    EXPECT_TRUE(rec.waitFor("mac.light", [](double v) { return v == 12; }));
    reader->stop();
    // A second stop() must do nothing.
    reader->stop();
}

TEST(LightReaderTest, WithoutSensorsStartAndStopAreHarmless) {
    Light light;
    auto reader = light.reader();
    EXPECT_TRUE(reader->channels().empty());
    Recorder rec;
    reader->start(rec.callback());
    reader->stop();
    reader->start(rec.callback());
    reader->stop();
    // With no channel, neither start/stop cycle may emit anything.
    EXPECT_TRUE(rec.take().empty());
}

}  // namespace
}  // namespace tonavirk
