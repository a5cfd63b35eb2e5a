// SPDX-License-Identifier: GPL-3.0-or-later
#include "bridge/channel_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

namespace tonavirk {
namespace {

// Each catalogue entry has a unique "mac." id, a non-empty reader name and label, and a rate above
// 0 and at most 50. A range, when present, has its low end below its high end.
TEST(ChannelCatalogue, EveryIdOnceWithAReaderAndAPositiveRate) {
    std::set<std::string> ids;
    for (const auto& entry : channelCatalogue()) {
        EXPECT_TRUE(ids.insert(entry.info.id).second) << entry.info.id << " is catalogued twice";
        EXPECT_TRUE(entry.info.id.starts_with("mac.")) << entry.info.id;
        EXPECT_FALSE(std::string(entry.reader).empty()) << entry.info.id;
        EXPECT_FALSE(entry.info.label.empty()) << entry.info.id;
        EXPECT_GT(entry.info.rateHz, 0.0) << entry.info.id;
        EXPECT_LE(entry.info.rateHz, 50.0) << entry.info.id;
        if (entry.info.range) {
            EXPECT_LT(entry.info.range->first, entry.info.range->second) << entry.info.id;
        }
    }
}

// catalogued looks an id up exactly. An unknown id, a near miss or the empty string throws
// out_of_range, and the message quotes the id.
TEST(ChannelCatalogue, LooksUpByIdAndRefusesAnUnknownOne) {
    EXPECT_EQ(catalogued("mac.lid").label, "Lid angle");
    EXPECT_EQ(catalogued("mac.roll").label, "Tilt left\u2013right");
    try {
        catalogued("mac.lidd");
        FAIL() << "an unknown id was found";
    } catch (const std::out_of_range& e) {
        EXPECT_NE(std::string(e.what()).find("'mac.lidd'"), std::string::npos) << e.what();
    }
    EXPECT_THROW(catalogued(""), std::out_of_range);
}

// catalogueJson has one element per entry, in catalogue order, each being the entry's info json()
// plus a "reader" key.
TEST(ChannelCatalogue, PrintsThePagesFormWithTheReaderInOrder) {
    const auto json = catalogueJson();
    const auto& entries = channelCatalogue();
    ASSERT_EQ(json.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto expected = entries[i].info.json();
        expected["reader"] = entries[i].reader;
        EXPECT_EQ(json[i], expected) << entries[i].info.id;
    }
    // Absent optionals stay out, as in the page's descriptors.
    const auto charging =
        std::find_if(json.begin(), json.end(), [](const auto& c) { return c["id"] == "mac.charging"; });
    ASSERT_NE(charging, json.end());
    EXPECT_FALSE(charging->contains("unit"));
    EXPECT_EQ((*charging)["reader"], "battery");
}

}  // namespace
}  // namespace tonavirk
