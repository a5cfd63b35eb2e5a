// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "readers/chip_temperature_reader.h"
#include "readers/fake_sensors.h"
#include "support/recorder.h"

namespace tonavirk {
namespace {

using testing::FakeChipTemperatureSource;
using testing::FakeSensors;
using testing::lastValue;
using testing::Recorder;

// Used in the chipTemperature cases to show a NaN reading is skipped whether it comes before or
// after a valid one.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Owns the FakeSensors state shared with every reader it makes, so a test can change values after
// the reader exists and the reader sees them.
struct Chip {
    std::shared_ptr<FakeSensors> state = std::make_shared<FakeSensors>();

    // The default empty list builds a chip whose reader has no inputs at all.
    explicit Chip(std::vector<FakeSensors::Sensor> inputs = {}) { state->sensors = std::move(inputs); }
    std::shared_ptr<ChipTemperatureReader> reader() {
        return ChipTemperatureReader::create(std::make_unique<FakeChipTemperatureSource>(state));
    }
};

// Runs one tick synchronously into a fresh Recorder, so only that tick's readings are returned and
// earlier ones never mix in.
std::vector<testing::Reading> tickOnce(ChipTemperatureReader& reader) {
    Recorder rec;
    reader.tick(rec.callback());
    return rec.take();
}

// The cases expect the index of every name containing "tdie" in any letter case, and every index
// when no name does; "t die" does not count because the letters must be adjacent, and no names
// give no indices.
TEST(DieFilterTest, NamesHoldingTdieInAnyCaseElseAll) {
    const struct {
        std::vector<std::string> names;
        std::vector<std::size_t> dies;
    } cases[] = {
        {{"sensor tdie 1", "SENSOR TDIE 2", "board temp"}, {0, 1}},
        {{"Tctl", "Tdie", "Tccd1"}, {1}},
        {{"Tctl", "Tccd1", "Tccd2"}, {0, 1, 2}},
        {{"Package id 0", "Core 0", "Core 1"}, {0, 1, 2}},
        {{"", "tDiE"}, {1}},
        {{"", "board"}, {0, 1}},
        {{"t die", "td ie"}, {0, 1}},  // not the word
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(dieIndices(c.names), c.dies) << ::testing::PrintToString(c.names);
}

// The range is open at both ends: 0 and 150 are rejected while 0.01 and 149.99 pass. For {45.5, 0,
// 151, 62.5}, 0 and 151 drop out and the largest of 45.5 and 62.5 is 62.5; equal readings give
// that value once; nothing valid gives nothing rather than 0.
TEST(ChipTemperatureTest, LargestReadingStrictlyBetweenZeroAnd150) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::vector<double> readings;
        std::optional<double> chip;
    } cases[] = {
        {{45.5, 0, 151, 62.5}, 62.5},
        {{0, 150}, std::nullopt},
        {{149.99, 0.01}, 149.99},
        {{-12, 40}, 40},
        {{kNaN, 40}, 40},
        {{40, kNaN}, 40},
        {{kNaN}, std::nullopt},
        {{inf, -inf}, std::nullopt},
        {{}, std::nullopt},
        {{55, 55}, 55},
    };
    for (const auto& c : cases) EXPECT_EQ(chipTemperature(c.readings), c.chip) << ::testing::PrintToString(c.readings);
}

// Whether the channel is offered depends only on there being inputs; inputs that read nothing
// still get it, while an empty source gets none.
TEST(ChipTemperatureReaderTest, OneChannelWhenTheSourceHasInputsWithItsDescriptor) {
    const struct {
        const char* name;
        std::vector<FakeSensors::Sensor> inputs;
        bool offered;
    } cases[] = {
        {"one input", {{"Tdie", 50}}, true},
        {"inputs that do not read", {{"Core 0", std::nullopt}, {"Core 1", std::nullopt}}, true},
        {"no inputs", {}, false},
    };
    const auto expected = nlohmann::json::parse(R"json([
      {"id":"mac.chipTemp","kind":"temperature.device","label":"Chip temperature","unit":"\u00b0C",
       "adaptive":true,"minSpan":3,"rateHz":2}
    ])json");
    for (const auto& c : cases) {
        Chip chip(c.inputs);
        auto reader = chip.reader();
        nlohmann::json got = nlohmann::json::array();
        for (const auto& channel : reader->channels()) got.push_back(channel.json());
        EXPECT_EQ(got, c.offered ? expected : nlohmann::json::array()) << c.name;
    }
}

// Each input reads 50, so only the names decide the dies; an empty name is treated like any other
// name without "tdie".
TEST(ChipTemperatureReaderTest, DiesChosenByNameAnUnnamedInputCountingAsEmpty) {
    const struct {
        const char* name;
        std::vector<std::string> names;
        std::vector<std::size_t> dies;
    } cases[] = {
        {"named dies", {"sensor tdie 1", "SENSOR TDIE 2", "board temp"}, {0, 1}},
        {"unnamed input beside a die", {"", "Tdie"}, {1}},
        {"no die anywhere", {"", "Tctl", "Tccd1"}, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        Chip chip;
        for (const auto& n : c.names) chip.state->sensors.push_back({n, 50});
        EXPECT_EQ(chip.reader()->dies(), c.dies) << c.name;
    }
}

// Only indices 1 to 4 are dies, because some names contain "Tdie"; their readings 45.5, 0, 151 and
// 62.5 give 62.5, although Tctl's 95 would be higher.
TEST(ChipTemperatureReaderTest, ChipTemperatureIsTheHottestDieOnly) {
    Chip chip({{"Tctl", 95}, {"Tdie 1", 45.5}, {"Tdie 2", 0}, {"Tdie 3", 151}, {"Tdie 4", 62.5}});
    auto reader = chip.reader();
    EXPECT_EQ(tickOnce(*reader), (std::vector<testing::Reading>{{"mac.chipTemp", 62.5}}));
    // The reads counter shows the non-die input is never read at all, not read and then ignored.
    EXPECT_EQ(chip.state->reads(0), 0);  // Tctl is no die here

    // Dies that do not read are skipped; only bad readings left: nothing.
    chip.state->set(4, std::nullopt);
    // Now the dies hold 150, 0, 151 and nothing, all invalid or absent, so the tick emits no
    // reading rather than a zero.
    chip.state->set(1, 150);
    EXPECT_TRUE(tickOnce(*reader).empty());
    // 38 becomes the only valid die reading, so it is the chip temperature.
    chip.state->set(2, 38);
    EXPECT_EQ(tickOnce(*reader), (std::vector<testing::Reading>{{"mac.chipTemp", 38}}));
}

TEST(ChipTemperatureReaderTest, EveryTickEmitsWhileStartedAndTheValueFollows) {
    Chip chip({{"Core 0", 50}, {"Core 1", 52}});
    auto reader = chip.reader();
    Recorder rec;
    reader->start(rec.callback());
    // Two emissions show the background poller keeps ticking; the value is the larger of 50 and
    // 52.
    ASSERT_TRUE(rec.waitForCount("mac.chipTemp", 2));
    EXPECT_EQ(lastValue(rec.take(), "mac.chipTemp"), 52);
    chip.state->set(0, 71);
    EXPECT_TRUE(rec.waitFor("mac.chipTemp", [](double v) { return v == 71; }));
    reader->stop();
    // A second stop() on a stopped reader must be a no-op.
    reader->stop();
}

// With no inputs there is neither a channel nor a die, and start and stop can be repeated without
// any reading being emitted.
TEST(ChipTemperatureReaderTest, WithoutInputsStartAndStopAreHarmless) {
    Chip chip;
    auto reader = chip.reader();
    EXPECT_TRUE(reader->channels().empty());
    EXPECT_TRUE(reader->dies().empty());
    Recorder rec;
    reader->start(rec.callback());
    reader->stop();
    reader->start(rec.callback());
    reader->stop();
    EXPECT_TRUE(rec.take().empty());
}

}  // namespace
}  // namespace tonavirk
