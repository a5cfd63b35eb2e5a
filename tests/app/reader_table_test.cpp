// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/reader_table.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/bundle.h"
#include "app/sensor_report.h"
#include "bridge/channel_catalogue.h"

namespace tonavirk {
namespace {

// The catalogue's channels by the key of the line that offers them.
std::map<std::string, std::vector<std::string>> catalogueByKey() {
    std::map<std::string, std::vector<std::string>> byKey;
    for (const auto& entry : channelCatalogue()) byKey[entry.reader].push_back(entry.info.id);
    return byKey;
}

// Every catalogue channel belongs to exactly one line of the table (or to the motion
// client), and on this machine either its reader offers it with what its source reads,
// or its source says why it is absent.
TEST(ReaderTableTest, EveryCatalogueChannelHasOneReaderAndOneReason) {
    auto byKey = catalogueByKey();
    std::set<std::string> keys;
    for (const auto& entry : sensorTable()) {
        EXPECT_TRUE(keys.insert(std::string(entry.key)).second) << entry.key << " has two lines";
        EXPECT_TRUE(byKey.count(std::string(entry.key))) << entry.key << " offers no catalogue channel";
    }
    keys.insert("motion");
    for (const auto& [key, ids] : byKey) EXPECT_TRUE(keys.count(key)) << ids.front() << ": no line for " << key;

    std::map<std::string, std::string> offeredBy;
    const auto check = [&](std::string_view key, const std::vector<ChannelInfo>& offered, const Discovery& d) {
        EXPECT_EQ(d.subject, key);
        for (const auto& c : offered) {
            // One poller ticks them all: the catalogue gives each the reader's rate.
            EXPECT_EQ(c.rateHz, offered.front().rateHz) << c.id;
            EXPECT_TRUE(offeredBy.emplace(c.id, std::string(key)).second) << c.id << " offered twice";
            EXPECT_EQ(c.json(), catalogued(c.id).json()) << c.id << " is not the catalogue's";
        }
        for (const auto& id : byKey[std::string(key)]) {
            const bool offers = std::any_of(offered.begin(), offered.end(), [&](const auto& c) { return c.id == id; });
            if (offers) {
                EXPECT_TRUE(d.sources.count(id) || !d.found.empty()) << id << ": offered without saying what it reads";
            } else {
                EXPECT_FALSE(d.absent.empty()) << id << ": absent without a reason";
            }
        }
    };
    auto sensors = makeSensors();
    ASSERT_EQ(sensors.size(), sensorTable().size());
    for (std::size_t i = 0; i < sensors.size(); ++i) {
        auto& s = sensors[i];
        EXPECT_EQ(s.key, sensorTable()[i].key);
        ASSERT_TRUE(s.reader) << s.key;
        check(s.key, s.reader->channels(), s.discovery());
        s.reader->stop();  // never started: harmless
    }
    auto motion = makeMotionClient();
    auto d = motionDiscovery(*motion);
    check("motion", motion->channels(), d);
    // The channels every computer has are always offered.
    for (const char* id : {"mac.thermal", "mac.cpu", "mac.memory", "mac.idle", "mac.network", "mac.btDevices",
                           "mac.btNearest", "mac.shake"}) {
        EXPECT_TRUE(offeredBy.count(id)) << id;
    }
}

TEST(ReaderTableTest, ReadersComeInTheTablesOrder) {
    auto readers = makeReaderTable();
    ASSERT_EQ(readers.size(), sensorTable().size());
    std::vector<std::string> order;
    for (const auto& r : readers) {
        for (const auto& c : r->channels()) order.push_back(c.id);
    }
    // The page shows channels in the readers' order: the catalogue's.
    std::vector<std::string> catalogueOrder;
    for (const auto& entry : channelCatalogue()) {
        if (std::find(order.begin(), order.end(), entry.info.id) != order.end())
            catalogueOrder.push_back(entry.info.id);
    }
    EXPECT_EQ(order, catalogueOrder);
}

TEST(ReaderTableTest, MotionClientRunsTheToolBesideTheApp) {
    auto motion = makeMotionClient();
    ASSERT_TRUE(motion);
    // The build puts tonavirk-motion beside every executable, this test's among them.
    EXPECT_EQ(motion->available(), auxiliaryExecutable("tonavirk-motion").has_value());
    ASSERT_EQ(motion->channels().size(), 4u);
    EXPECT_EQ(motion->channels()[0].id, "mac.shake");
    EXPECT_EQ(motion->channels()[3].id, "mac.roll");
    motion->stop();  // never started: harmless
}

}  // namespace
}  // namespace tonavirk
