// SPDX-License-Identifier: GPL-3.0-or-later
#include "bridge/channel_info.h"

#include <gtest/gtest.h>

namespace tonavirk {
namespace {

using nlohmann::json;

// With only id, kind and label given, adaptive defaults to true and rateHz to 1.0, and the json
// has exactly these five keys.
TEST(ChannelInfoTest, DefaultsGiveExactlyFiveKeysWithBooleanAdaptive) {
    ChannelInfo info{"mac.x", "thing", "Thing"};
    EXPECT_TRUE(info.adaptive);
    EXPECT_EQ(info.rateHz, 1.0);
    json j = info.json();
    EXPECT_EQ(j, (json{{"id", "mac.x"}, {"kind", "thing"}, {"label", "Thing"}, {"adaptive", true}, {"rateHz", 1.0}}));
    EXPECT_TRUE(j["adaptive"].is_boolean());
    // No "null" anywhere in the dump, so unset optionals are left out rather than written as null.
    EXPECT_EQ(j.dump().find("null"), std::string::npos);
}

// As used here, the positional order is id, kind, label, unit, range, adaptive, minSpan, rateHz.
// Each optional key appears only when set, and range becomes a two-element array, low first.
TEST(ChannelInfoTest, OptionalFieldsAppearOnlyWhenSet) {
    struct Case {
        const char* name;
        ChannelInfo info;
        json expected;
    };
    const Case cases[] = {
        {"range low first", ChannelInfo{"mac.a", "k", "A", std::nullopt, std::pair{0.0, 120.0}},
         json{{"id", "mac.a"},
              {"kind", "k"},
              {"label", "A"},
              {"adaptive", true},
              {"rateHz", 1.0},
              {"range", json::array({0.0, 120.0})}}},
        {"adaptive false alone", ChannelInfo{"mac.b", "k", "B", std::nullopt, std::nullopt, false},
         json{{"id", "mac.b"}, {"kind", "k"}, {"label", "B"}, {"adaptive", false}, {"rateHz", 1.0}}},
        {"network channel",
         ChannelInfo{"mac.network", "network.rate", "Network traffic", "KB/s", std::nullopt, true, 50.0, 1.0},
         json{{"id", "mac.network"},
              {"kind", "network.rate"},
              {"label", "Network traffic"},
              {"unit", "KB/s"},
              {"adaptive", true},
              {"minSpan", 50.0},
              {"rateHz", 1.0}}},
        {"everything", ChannelInfo{"mac.c", "k", "C", "s", std::pair{-90.0, 90.0}, false, 10.0, 50.0},
         json{{"id", "mac.c"},
              {"kind", "k"},
              {"label", "C"},
              {"unit", "s"},
              {"range", json::array({-90.0, 90.0})},
              {"adaptive", false},
              {"minSpan", 10.0},
              {"rateHz", 50.0}}},
    };
    // Compared as JSON values, so key order plays no part.
    for (const auto& c : cases) {
        EXPECT_EQ(c.info.json(), c.expected) << c.name;
    }
}

// A dump-and-parse round trip must keep the non-ASCII label and unit unchanged.
TEST(ChannelInfoTest, NonAsciiTextSurvivesSerialisation) {
    ChannelInfo info{"mac.pitch", "orientation.pitch", "Tilt forward\u2013back", "\u00b0"};
    json back = json::parse(info.json().dump());
    EXPECT_EQ(back["label"], "Tilt forward\u2013back");
    EXPECT_EQ(back["unit"], "\u00b0");
}

}  // namespace
}  // namespace tonavirk
