// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "readers/hid_event_reader.h"
#include "support/recorder.h"

namespace tonavirk {
namespace {

using testing::lastValue;
using testing::Recorder;

// Used to show NaN readings are skipped by chipTemperature and passed through unchanged for light.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Services by usage, each with an optional product name and an optional current value.
class FakeHIDEventSource final : public HIDEventSource {
public:
    // A missing product counts as an empty name when dies are chosen; a missing value makes
    // copyEvent return nothing.
    struct FakeService {
        std::optional<std::string> product;
        std::optional<double> value;
        int reads = 0;
    };
    struct State {
        std::mutex mutex;
        // usage -> the services listed for it; a missing usage has no list at all.
        std::map<std::int64_t, std::vector<FakeService>> usages;
        // Records every copyServices call, including those that return nothing, so a test can
        // check which lists the reader asked for.
        std::vector<std::pair<std::int64_t, std::int64_t>> asked;  // (page, usage)
        // A Service handle is an index into this vector; each copyServices call appends fresh
        // handles pointing into the usages lists, so those lists must not grow once a reader has
        // been made.
        std::vector<FakeService*> byHandle;
    };

    explicit FakeHIDEventSource(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::optional<std::vector<Service>> copyServices(std::int64_t page, std::int64_t usage) override {
        std::lock_guard lock(state_->mutex);
        state_->asked.emplace_back(page, usage);
        auto it = state_->usages.find(usage);
        // Only the vendor page with a listed usage gives a list; any other page or an absent usage
        // gives nothing, unlike a present but empty list, which gives an empty vector.
        if (page != kVendorUsagePage || it == state_->usages.end()) return std::nullopt;
        std::vector<Service> list;
        for (auto& s : it->second) {
            // A first call over two services returns handles 0 and 1; a later call continues from
            // 2.
            list.push_back(state_->byHandle.size());
            state_->byHandle.push_back(&s);
        }
        return list;
    }
    std::optional<std::string> product(Service service) override {
        std::lock_guard lock(state_->mutex);
        return state_->byHandle.at(service)->product;
    }
    std::optional<double> copyEvent(Service service, std::int64_t type) override {
        std::lock_guard lock(state_->mutex);
        // Every event type asked for is logged so a test can check light and temperature reads use
        // their own event types.
        eventTypes.push_back(type);
        auto* s = state_->byHandle.at(service);
        ++s->reads;
        return s->value;
    }

    std::vector<std::int64_t> eventTypes;

private:
    std::shared_ptr<State> state_;
};

// Keeps a raw pointer to the source after the reader takes ownership; it is valid only while that
// reader lives.
struct Machine {
    std::shared_ptr<FakeHIDEventSource::State> state = std::make_shared<FakeHIDEventSource::State>();
    FakeHIDEventSource* source = nullptr;

    std::shared_ptr<HIDEventReader> reader() {
        auto s = std::make_unique<FakeHIDEventSource>(state);
        source = s.get();
        return HIDEventReader::create(std::move(s));
    }
    // at() requires the usage and index to exist already; it never creates a list.
    void setValue(std::int64_t usage, std::size_t index, std::optional<double> value) {
        std::lock_guard lock(state->mutex);
        state->usages.at(usage).at(index).value = value;
    }
};

std::vector<std::string> channelIds(const HIDEventReader& reader) {
    std::vector<std::string> ids;
    for (const auto& c : reader.channels()) ids.push_back(c.id);
    return ids;
}

// Runs one tick synchronously so the returned readings belong to that tick alone.
std::vector<testing::Reading> tickOnce(HIDEventReader& reader) {
    Recorder rec;
    reader.tick(rec.callback());
    return rec.take();
}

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

// Light always comes before chip temperature, and every case, even one with no lists, records the
// same two (page, usage) requests in the same order, so the reader asks for both lists once when
// it is made.
TEST(HIDEventReaderTest, ChannelsForTheServicesThatExistLightFirst) {
    using Services = std::vector<FakeHIDEventSource::FakeService>;
    const struct {
        const char* name;
        std::map<std::int64_t, Services> usages;
        std::vector<std::string> ids;
    } cases[] = {
        {"both",
         {{kTemperatureUsage, Services{{"Tdie", 50}}}, {kLightUsage, Services{{"als", 10}}}},
         {"mac.light", "mac.chipTemp"}},
        {"light only", {{kLightUsage, Services{{"als", 10}}}}, {"mac.light"}},
        {"temperature only", {{kTemperatureUsage, Services{{"Core 0", 50}}}}, {"mac.chipTemp"}},
        {"empty lists", {{kLightUsage, Services{}}, {kTemperatureUsage, Services{}}}, {}},
        {"no lists", {}, {}},
    };
    for (const auto& c : cases) {
        Machine m;
        m.state->usages = c.usages;
        auto reader = m.reader();
        EXPECT_EQ(channelIds(*reader), c.ids) << c.name;
        const std::vector<std::pair<std::int64_t, std::int64_t>> asked{{0xFF00, 4}, {0xFF00, 5}};
        EXPECT_EQ(m.state->asked, asked) << c.name;
    }
}

TEST(HIDEventReaderTest, ChannelDescriptors) {
    Machine m;
    m.state->usages = {{kLightUsage, {{"als", 1}}}, {kTemperatureUsage, {{"Tdie", 50}}}};
    auto reader = m.reader();
    nlohmann::json got = nlohmann::json::array();
    for (const auto& c : reader->channels()) got.push_back(c.json());
    // Light has a fixed 0 to 10000 lx range; chip temperature here is polled at 1 Hz, unlike the
    // standalone chip temperature reader's 2 Hz.
    auto expected = nlohmann::json::parse(R"json([
      {"id":"mac.light","kind":"light","label":"Light","unit":"lx","range":[0,10000],"adaptive":true,
       "minSpan":30,"rateHz":2},
      {"id":"mac.chipTemp","kind":"temperature.device","label":"Chip temperature","unit":"\u00b0C",
       "adaptive":true,"minSpan":3,"rateHz":1}
    ])json");
    EXPECT_EQ(got, expected);
}

// A service with no product name is treated as an empty name, so it is a die only when no service
// has "tdie" in its name.
TEST(HIDEventReaderTest, DiesChosenByProductNameAMissingNameCountingAsEmpty) {
    const struct {
        const char* name;
        std::vector<std::optional<std::string>> products;
        std::vector<std::size_t> dies;
    } cases[] = {
        {"named dies", {"sensor tdie 1", "SENSOR TDIE 2", "board temp"}, {0, 1}},
        {"missing name beside a die", {std::nullopt, "Tdie"}, {1}},
        {"no die anywhere", {std::nullopt, "Tctl", "Tccd1"}, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        Machine m;
        // operator[] creates the temperature list on first use, so services are added in case
        // order.
        for (const auto& p : c.products) m.state->usages[kTemperatureUsage].push_back({p, 50});
        auto reader = m.reader();
        EXPECT_EQ(reader->dies(), c.dies) << c.name;
    }
}

TEST(HIDEventReaderTest, ChipTemperatureIsTheHottestDieOnly) {
    Machine m;
    m.state->usages[kTemperatureUsage] = {
        {"Tctl", 95}, {"Tdie 1", 45.5}, {"Tdie 2", 0}, {"Tdie 3", 151}, {"Tdie 4", 62.5}};
    auto reader = m.reader();
    // Dies are services 1 to 4 with 45.5, 0, 151 and 62.5; only 45.5 and 62.5 are in range, so
    // 62.5 wins over Tctl's 95.
    EXPECT_EQ(tickOnce(*reader), (std::vector<testing::Reading>{{"mac.chipTemp", 62.5}}));
    EXPECT_EQ(m.state->usages[kTemperatureUsage][0].reads, 0);  // Tctl is no die here
    // Every event request made by this reader used the temperature event type.
    for (auto type : m.source->eventTypes) EXPECT_EQ(type, kTemperatureEvent);

    // Dies that give no event are skipped; only bad readings left: nothing.
    m.setValue(kTemperatureUsage, 4, std::nullopt);
    // Now the dies give 150, 0, 151 and no event, none valid, so nothing is emitted at all.
    m.setValue(kTemperatureUsage, 1, 150);
    EXPECT_TRUE(tickOnce(*reader).empty());
    m.setValue(kTemperatureUsage, 2, 38);
    EXPECT_EQ(tickOnce(*reader), (std::vector<testing::Reading>{{"mac.chipTemp", 38}}));
}

// The first light service's value is emitted as is, even 0, negative, far above the channel range,
// or NaN; when it gives nothing, no light reading is emitted.
TEST(HIDEventReaderTest, LightReadsTheFirstServiceOnlyAndPassesItsValueUnchanged) {
    const struct {
        std::optional<double> first;
        std::optional<double> emitted;
    } cases[] = {
        {0.0, 0.0}, {123.4, 123.4}, {-5.0, -5.0}, {25000.0, 25000.0}, {kNaN, kNaN}, {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Machine m;
        m.state->usages[kLightUsage] = {{"als", c.first}, {"second", 77}};
        auto reader = m.reader();
        auto readings = tickOnce(*reader);
        auto got = lastValue(readings, "mac.light");
        ASSERT_EQ(got.has_value(), c.emitted.has_value());
        // NaN never compares equal, so that case is checked with isnan instead of EXPECT_EQ.
        if (got && std::isnan(*c.emitted)) {
            EXPECT_TRUE(std::isnan(*got));  // the bridge drops it, not the reader
        } else {
            EXPECT_EQ(got, c.emitted);
        }
        // The second service, with its valid 77, is never asked, so there is no fallback to other
        // services.
        EXPECT_EQ(m.state->usages[kLightUsage][1].reads, 0);
        for (auto type : m.source->eventTypes) EXPECT_EQ(type, kLightEvent);
    }
}

TEST(HIDEventReaderTest, EveryTickEmitsBothWhileStartedAndValuesFollow) {
    Machine m;
    m.state->usages = {{kLightUsage, {{"als", 300}}}, {kTemperatureUsage, {{"Core 0", 50}, {"Core 1", 52}}}};
    auto reader = m.reader();
    Recorder rec;
    reader->start(rec.callback());
    // Two chip temperature emissions show the poller is running; light must have been emitted by
    // then too.
    ASSERT_TRUE(rec.waitForCount("mac.chipTemp", 2));
    EXPECT_EQ(lastValue(rec.take(), "mac.light"), 300);
    m.setValue(kTemperatureUsage, 0, 71);
    m.setValue(kLightUsage, 0, 12);
    EXPECT_TRUE(rec.waitFor("mac.chipTemp", [](double v) { return v == 71; }));
    EXPECT_TRUE(rec.waitFor("mac.light", [](double v) { return v == 12; }));
    reader->stop();
    // A second stop() must be harmless.
    reader->stop();
}

// With no service lists the reader has no channels and emits nothing across repeated start and
// stop.
TEST(HIDEventReaderTest, WithoutServicesStartAndStopAreHarmless) {
    Machine m;
    auto reader = m.reader();
    EXPECT_TRUE(reader->channels().empty());
    Recorder rec;
    reader->start(rec.callback());
    reader->stop();
    reader->start(rec.callback());
    reader->stop();
    EXPECT_TRUE(rec.take().empty());
}

}  // namespace
}  // namespace tonavirk
