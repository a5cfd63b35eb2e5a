// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "readers/wifi_reader.h"
#include "support/tick_log.h"

namespace tonavirk {
namespace {

using Readings = std::map<std::string, double>;

// A WiFiSource with a fixed presence flag and fixed levels; read() returns the same levels on
// every call.
class FakeWiFi final : public WiFiSource {
public:
    FakeWiFi(bool present, WiFiLevels levels) : present_(present), levels_(levels) {}
    bool hasInterface() const override { return present_; }
    WiFiLevels read() override { return levels_; }

private:
    bool present_;
    WiFiLevels levels_;
};

// A fresh reader for each call and a synchronous tick; the map keeps one value per channel id.
Readings tickOnce(WiFiLevels levels) {
    auto reader = WiFiReader::create(std::make_unique<FakeWiFi>(true, levels));
    Readings out;
    reader->tick([&](const std::string& id, double v) { out[id] = v; });
    return out;
}

TEST(WiFiReaderTest, ZeroMeansNoReadingEachLevelOnItsOwn) {
    struct Case {
        WiFiLevels levels;
        Readings expected;
    };
    // A zero in either field suppresses only that channel. Non-zero values are emitted unclamped:
    // -20 is above the signal range's top of -30, and -101 is below its bottom of -100.
    const Case cases[] = {
        {{-58, -92}, {{"mac.wifi", -58}, {"mac.wifiNoise", -92}}},
        {{0, 0}, {}},
        {{0, -90}, {{"mac.wifiNoise", -90}}},
        {{-67, 0}, {{"mac.wifi", -67}}},
        // Above the channel's range: carried as it is.
        {{-20, 0}, {{"mac.wifi", -20}}},
        {{-101, -110}, {{"mac.wifi", -101}, {"mac.wifiNoise", -110}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tickOnce(c.levels), c.expected) << c.levels.signal << " " << c.levels.noise;
    }
}

TEST(WiFiReaderTest, ChannelsWithTheirDescriptors) {
    auto reader = WiFiReader::create(std::make_unique<FakeWiFi>(true, WiFiLevels{}));
    const auto& ch = reader->channels();
    ASSERT_EQ(ch.size(), 2u);
    EXPECT_EQ(ch[0].json(), (nlohmann::json{{"id", "mac.wifi"},
                                            {"kind", "wifi.rssi"},
                                            {"label", "Wi-Fi signal"},
                                            {"unit", "dBm"},
                                            {"range", {-100, -30}},
                                            {"adaptive", false},
                                            {"rateHz", 1}}));
    // The noise channel has no fixed range; it adapts, with a minimum span of 5 dBm.
    EXPECT_EQ(ch[1].json(), (nlohmann::json{{"id", "mac.wifiNoise"},
                                            {"kind", "wifi.noise"},
                                            {"label", "Wi-Fi noise"},
                                            {"unit", "dBm"},
                                            {"adaptive", true},
                                            {"minSpan", 5},
                                            {"rateHz", 1}}));
}

TEST(WiFiReaderTest, WithoutAnInterfaceNoChannelsAndNothingEmitted) {
    auto reader = WiFiReader::create(std::make_unique<FakeWiFi>(false, WiFiLevels{-58, -92}));
    EXPECT_TRUE(reader->channels().empty());
    int emitted = 0;
    // Without an interface, a direct tick emits nothing, and stop() without a start is harmless.
    reader->tick([&](const std::string&, double) { ++emitted; });
    EXPECT_EQ(emitted, 0);
    reader->stop();
}

TEST(WiFiReaderTest, TicksOnThePollerEverySecond) {
    auto reader = WiFiReader::create(std::make_unique<FakeWiFi>(true, WiFiLevels{-58, -92}));
    auto log = std::make_shared<testing::TickLog>();
    // Only the expected signal reading counts as a tick, so two starts mean the poller produced at
    // least a second tick.
    reader->start([log](const std::string& id, double v) {
        if (id == "mac.wifi" && v == -58) {
            log->begin();
            log->end();
        }
    });
    EXPECT_TRUE(log->waitForStarts(2));
    reader->stop();
    // A second stop() must do nothing.
    reader->stop();
}

}  // namespace
}  // namespace tonavirk
