#include "app/reader_table.h"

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

TEST(ReaderTableTest, MotionStandInSaysTheHelperIsMissing) {
    auto motion = makeMotionClient();
    ASSERT_TRUE(motion);
    EXPECT_FALSE(motion->available());
    EXPECT_TRUE(motion->channels().empty());
    std::string status;
    std::optional<std::string> message;
    motion->start([](const std::string&, double) {},
                  [&](const std::string& s, const std::optional<std::string>& m) {
                      status = s;
                      message = m;
                  });
    EXPECT_EQ(status, "error");
    EXPECT_EQ(message, "The motion helper is missing from the app.");
    motion->stop();
}

}  // namespace
}  // namespace tonavirk
