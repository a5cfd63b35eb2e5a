// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/reader_table.h"
#include "app/bundle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tonavirk {
namespace {

TEST(ReaderTableTest, FixedOrderOfTheReaders) {
    auto table = makeReaderTable();
    ASSERT_EQ(table.size(), 7u);  // lid, light, chip temperature, battery, system, Wi-Fi, Bluetooth
    for (std::size_t i = 0; i < table.size(); ++i) {
        ASSERT_TRUE(table[i]) << i;
        table[i]->stop();  // never started: harmless
    }
    // Light, chip temperature, battery and Wi-Fi channels depend on this machine's hardware;
    // when offered, they are theirs.
    for (const auto& c : table[1]->channels()) EXPECT_EQ(c.id, "mac.light");
    for (const auto& c : table[2]->channels()) EXPECT_EQ(c.id, "mac.chipTemp");
    for (const auto& c : table[3]->channels()) {
        EXPECT_TRUE(c.id.rfind("mac.battery", 0) == 0 || c.id == "mac.charging") << c.id;
    }
    for (const auto& c : table[5]->channels()) EXPECT_EQ(c.id.rfind("mac.wifi", 0), 0u) << c.id;

    const auto& system = table[4]->channels();
    ASSERT_EQ(system.size(), 5u);
    EXPECT_EQ(system.front().id, "mac.thermal");
    EXPECT_EQ(system.back().id, "mac.network");

    // Bluetooth offers its two channels on every machine, BlueZ or not.
    const auto& bluetooth = table[6]->channels();
    ASSERT_EQ(bluetooth.size(), 2u);
    EXPECT_EQ(bluetooth.front().id, "mac.btDevices");
    EXPECT_EQ(bluetooth.back().id, "mac.btNearest");
}

TEST(ReaderTableTest, MotionClientIsTheHelperWithTheToolBesideTheApp) {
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
