// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "motion-tool/report_decoder.h"

namespace tonavirk::motiontool {
namespace {

// Fills every byte with one filler value, then writes the axes as little-endian 32-bit integers at
// offsets 6, 10 and 14. That makes the default 18 bytes the shortest report that holds all three
// axes.
std::vector<unsigned char> rawReport(std::int32_t x, std::int32_t y, std::int32_t z, std::size_t length = 18) {
    std::vector<unsigned char> r(length, 0xAB);
    auto put = [&](std::size_t at, std::int32_t v) {
        // Shifting the unsigned form keeps negative values well defined; for example, -1 becomes
        // four 0xFF bytes.
        auto bits = static_cast<std::uint32_t>(v);
        for (int i = 0; i < 4; ++i) r[at + i] = static_cast<unsigned char>(bits >> (8 * i));
    };
    put(6, x);
    put(10, y);
    put(14, z);
    return r;
}

// Each call of the returned clock yields now and bumps reads. A test moves time by assigning now,
// and reads shows whether the decoder looked at the clock at all.
struct FakeClock {
    double now = 100.0;
    int reads = 0;
    ReportDecoder::Clock clock() {
        return [this] {
            ++reads;
            return now;
        };
    }
};

// Axes are 16.16 fixed point: 65536 is 1.0 and 98304 is 1.5. Raw 1 and -1 are about ±0.0000153 and
// keep their sign as 0.0000 and -0.0000. INT32_MAX is 32767.99998, which rounds up to 32768.0000.
TEST(ReportDecoder, RawValuesBecomeFourDecimalLines) {
    struct Case {
        std::int32_t raw;
        const char* text;
    } cases[] = {{65536, "1.0000"},          {-32768, "-0.5000"},        {1, "0.0000"}, {-1, "-0.0000"},
                 {2147483647, "32768.0000"}, {INT32_MIN, "-32768.0000"}, {0, "0.0000"}, {98304, "1.5000"}};
    for (const auto& c : cases) {
        FakeClock clock;
        ReportDecoder decoder(clock.clock());
        auto r = rawReport(c.raw, c.raw, c.raw);
        auto line = decoder.decode(kAccelerometerUsage, r.data(), r.size());
        ASSERT_TRUE(line) << c.raw;
        std::string t = c.text;
        EXPECT_EQ(*line, "a " + t + " " + t + " " + t + "\n") << c.raw;
    }
}

TEST(ReportDecoder, AxesComeFromOffsetsSixTenAndFourteen) {
    FakeClock clock;
    ReportDecoder decoder(clock.clock());
    auto r = rawReport(65536, -65536, 131072, 40);
    EXPECT_EQ(decoder.decode(kGyroscopeUsage, r.data(), r.size()), "g 1.0000 -1.0000 2.0000\n");
}

// The changed bytes all lie outside offsets 6 to 17, so equal lines show that only those twelve
// bytes are read.
TEST(ReportDecoder, BytesOutsideTheAxesDoNotChangeTheLine) {
    FakeClock clock;
    ReportDecoder a(clock.clock()), b(clock.clock());
    auto r1 = rawReport(65536, 2, 3, 64);
    auto r2 = r1;
    for (std::size_t i : {0u, 1u, 5u, 18u, 40u, 63u}) r2[i] = static_cast<unsigned char>(r2[i] ^ 0x5A);
    EXPECT_EQ(a.decode(kAccelerometerUsage, r1.data(), r1.size()), b.decode(kAccelerometerUsage, r2.data(), r2.size()));
}

// A report under 18 bytes is rejected before the clock is read, so it neither sends nor takes the
// sensor's slot.
TEST(ReportDecoder, ShortReportWritesNothingAndLeavesTheClockEntryAlone) {
    FakeClock clock;
    ReportDecoder decoder(clock.clock());
    auto shortOne = rawReport(1, 2, 3, 18);
    EXPECT_FALSE(decoder.decode(kAccelerometerUsage, shortOne.data(), 17));
    EXPECT_FALSE(decoder.decode(kAccelerometerUsage, shortOne.data(), 0));
    EXPECT_EQ(clock.reads, 0);
    // Had the short report counted, this one would be held back.
    EXPECT_TRUE(decoder.decode(kAccelerometerUsage, shortOne.data(), 18));
}

TEST(ReportDecoder, EachSensorSendsAtMostOnceEvery20Milliseconds) {
    // Times in seconds, as the rate limit sees them; exact in binary so the edges are exact.
    struct Step {
        int usage;
        double at;
        bool sent;
    } steps[] = {
        {kAccelerometerUsage, 0.0, true},  // first report always goes
        {kAccelerometerUsage, 0.0078125, false},
        {kGyroscopeUsage, 0.0078125, true},  // the other sensor is not held back
        {kAccelerometerUsage, 0.015625, false},
        {kAccelerometerUsage, 0.0234375, true},  // 0.0234 after the first
        {kGyroscopeUsage, 0.0234375, false},
        {kGyroscopeUsage, 0.03125, true},
        {kAccelerometerUsage, 0.03125, false},
        {kAccelerometerUsage, 1.0, true},
    };
    FakeClock clock;
    clock.now = 0;
    ReportDecoder decoder(clock.clock());
    auto r = rawReport(65536, 0, 0);
    for (const auto& s : steps) {
        clock.now = s.at;
        EXPECT_EQ(decoder.decode(s.usage, r.data(), r.size()).has_value(), s.sent) << s.usage << " at " << s.at;
    }
}

// At 0.02 the gap from the first send equals the limit exactly, and that is enough to send.
TEST(ReportDecoder, TenMillisecondsApartOnlyFirstThenTwentyAfterTheFirst) {
    FakeClock clock;
    clock.now = 0;
    ReportDecoder decoder(clock.clock());
    auto r = rawReport(65536, 0, 0);
    EXPECT_TRUE(decoder.decode(kAccelerometerUsage, r.data(), r.size()));
    clock.now = 0.01;
    EXPECT_FALSE(decoder.decode(kAccelerometerUsage, r.data(), r.size()));
    clock.now = 0.02;
    EXPECT_TRUE(decoder.decode(kAccelerometerUsage, r.data(), r.size()));
    // Accelerometer and gyroscope at the same instant: both written.
    EXPECT_TRUE(decoder.decode(kGyroscopeUsage, r.data(), r.size()));
}

TEST(ReportDecoder, ReportHeldBackIsReplacedByNewerOnesAndSentWhenItsSlotOpens) {
    // One timeline; each step is a report (value, or a short one) or a look at what is due.
    enum Kind { Report, Short, Due };
    struct Step {
        Kind kind;
        int usage;
        double at;
        std::int32_t x;      // the report's X (raw)
        const char* expect;  // the line decode returns, or takeDue's lines joined; "" none
        double nextDue;      // -1: nothing pending afterwards
    } steps[] = {
        {Report, kAccelerometerUsage, 0.0, 65536, "a 1.0000 0.0000 0.0000\n", -1},
        {Report, kAccelerometerUsage, 0.0078125, 131072, "", 0.02},
        {Report, kAccelerometerUsage, 0.015625, 196608, "", 0.02},  // replaces the one before
        {Short, kAccelerometerUsage, 0.0166015625, 0, "", 0.02},    // ignored, not pending
        {Report, kGyroscopeUsage, 0.0166015625, 65536, "g 1.0000 0.0000 0.0000\n", 0.02},
        {Report, kGyroscopeUsage, 0.017578125, 262144, "", 0.02},  // the earlier of the two
        {Due, 0, 0.0195, 0, "", 0.02},
        {Due, 0, 0.02, 0, "a 3.0000 0.0000 0.0000\n", 0.0166015625 + 0.02},
        {Due, 0, 0.037, 0, "g 4.0000 0.0000 0.0000\n", -1},
        {Due, 0, 1.0, 0, "", -1},  // sent once only
        // A report at its slot goes at once and drops the one waiting.
        {Report, kAccelerometerUsage, 1.5, 65536, "a 1.0000 0.0000 0.0000\n", -1},
        {Report, kAccelerometerUsage, 1.51, 131072, "", 1.52},
        {Report, kAccelerometerUsage, 1.53, 196608, "a 3.0000 0.0000 0.0000\n", -1},
        {Due, 0, 2.0, 0, "", -1},
    };
    FakeClock clock;
    ReportDecoder decoder(clock.clock());
    for (const auto& s : steps) {
        clock.now = s.at;
        std::string got;
        if (s.kind == Due) {
            for (const auto& line : decoder.takeDue()) got += line;
        } else {
            auto r = rawReport(s.x, 0, 0);
            got = decoder.decode(s.usage, r.data(), s.kind == Short ? 17 : r.size()).value_or("");
        }
        EXPECT_EQ(got, s.expect) << "at " << s.at;
        // nextDue is checked after every step, including steps that send nothing, so a stray or
        // missing pending entry shows up where it happens.
        auto due = decoder.nextDue();
        if (s.nextDue < 0) {
            EXPECT_FALSE(due) << "at " << s.at;
        } else {
            ASSERT_TRUE(due) << "at " << s.at;
            EXPECT_NEAR(*due, s.nextDue, 1e-9) << "at " << s.at;
        }
    }
}

// The first of fifteen same-instant reports is sent and each later one replaces the pending one.
// takeDue at 5.021, past the 5.02 slot, sends only the fifteenth.
TEST(ReportDecoder, BurstReadAtOneInstantSendsItsFirstAndThenItsLastRecord) {
    FakeClock clock;
    clock.now = 5.0;
    ReportDecoder decoder(clock.clock());
    std::vector<std::string> sent;
    for (std::int32_t i = 1; i <= 15; ++i) {
        auto r = rawReport(i * 65536, 0, 0);
        if (auto line = decoder.decode(kAccelerometerUsage, r.data(), r.size())) sent.push_back(*line);
    }
    clock.now = 5.021;
    for (const auto& line : decoder.takeDue()) sent.push_back(line);
    EXPECT_EQ(sent, (std::vector<std::string>{"a 1.0000 0.0000 0.0000\n", "a 15.0000 0.0000 0.0000\n"}));
}

// makeReport's bytes go back through decode. Out-of-range input is clamped rather than wrapped, so
// 40000 and 1e300 print as 32768.0000 and -40000 as -32768.0000.
TEST(MakeReport, FixedPointRoundTripAndClampedNotWrapped) {
    struct Case {
        double in;
        const char* text;
    } cases[] = {{1.0, "1.0000"},           {-0.5, "-0.5000"},     {9.80665, "9.8067"},        {40000.0, "32768.0000"},
                 {-40000.0, "-32768.0000"}, {1e300, "32768.0000"}, {32767.99999, "32768.0000"}};
    for (const auto& c : cases) {
        FakeClock clock;
        ReportDecoder decoder(clock.clock());
        auto r = makeReport(c.in, 0, 0);
        auto line = decoder.decode(kAccelerometerUsage, r.data(), r.size());
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, std::string("a ") + c.text + " 0.0000 0.0000\n") << c.in;
    }
}

}  // namespace
}  // namespace tonavirk::motiontool
