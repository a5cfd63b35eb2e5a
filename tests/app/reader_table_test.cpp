#include "app/reader_table.h"
#include "platform/bundle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tonavirk {
namespace {

TEST(ReaderTableTest, FixedOrderWithTheSystemReaderFourth) {
    auto table = makeReaderTable();
    ASSERT_EQ(table.size(), 6u);  // lid, HID events, battery, system, Wi-Fi, Bluetooth
    for (std::size_t i = 0; i < table.size(); ++i) {
        ASSERT_TRUE(table[i]) << i;
        if (i == 3) continue;
        EXPECT_TRUE(table[i]->channels().empty()) << i;
        table[i]->stop();  // never started: harmless
    }
    const auto& system = table[3]->channels();
    ASSERT_EQ(system.size(), 5u);
    EXPECT_EQ(system.front().id, "mac.thermal");
    EXPECT_EQ(system.back().id, "mac.network");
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
