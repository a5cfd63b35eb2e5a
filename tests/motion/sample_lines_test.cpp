// SPDX-License-Identifier: GPL-3.0-or-later
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "motion-tool/sample_lines.h"

namespace tonavirk::motiontool {
namespace {

constexpr auto kAccel = SensorKind::Accelerometer;
constexpr auto kGyro = SensorKind::Gyroscope;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kStep = 1.0 / 65536;
constexpr double kTop = 2147483647.0 / 65536;  // the largest value a line carries

MotionSample sample(SensorKind sensor, double time, double x, double y = 0, double z = 0) {
    return {sensor, x, y, z, time};
}

// The text each axis has always had in the stream: values pass through 16.16 steps and
// range first, so a line never shows more than those steps hold, nor "-0.0000" for 0.
TEST(SampleLine, AxesAreWrittenInSixteenSixteenStepsWithFourDecimals) {
    struct Case {
        double in;
        const char* text;
    } cases[] = {
        {1.0, "1.0000"},
        {-0.5, "-0.5000"},
        {1.5, "1.5000"},
        {0.0, "0.0000"},
        {kStep, "0.0000"},
        {-kStep, "-0.0000"},  // a step below 0 is not 0
        {-0.0, "0.0000"},
        {-1e-9, "0.0000"},        // rounds to 0 steps
        {-0.00001, "-0.0000"},    // rounds to one step below 0
        {0.00005, "0.0000"},      // 3 steps, 0.0000458
        {9.80665, "9.8067"},      // 642690 steps, 9.8066711
        {0.5 * kStep, "0.0000"},  // a tie goes to the even step
        {kTop, "32768.0000"},     // the highest step
        {32767.99999, "32768.0000"},
        {40000.0, "32768.0000"},  // clamped, not wrapped
        {1e300, "32768.0000"},
        {kInf, "32768.0000"},
        {-32768.0, "-32768.0000"},  // the lowest step
        {-32768.00001, "-32768.0000"},
        {-40000.0, "-32768.0000"},
        {-kInf, "-32768.0000"},
        {kNaN, "0.0000"},
        {-kNaN, "0.0000"},
        {std::numeric_limits<double>::denorm_min(), "0.0000"},
    };
    for (const auto& c : cases) {
        std::string t = c.text;
        EXPECT_EQ(sampleLine(sample(kAccel, 0, c.in, c.in, c.in)), "a " + t + " " + t + " " + t + "\n") << c.in;
    }
}

TEST(SampleLine, LineValueIsTheNearestStepWithinTheRange) {
    struct Case {
        double in;
        double out;
    } cases[] = {
        {1.0, 1.0},
        {0.3, 19661 * kStep},  // 19660.8 steps
        {-0.3, -19661 * kStep},
        {1.5 * kStep, 2 * kStep},  // ties to even
        {2.5 * kStep, 2 * kStep},
        {-0.4 * kStep, 0.0},
        {kTop, kTop},
        {kTop + kStep, kTop},
        {-32768.0, -32768.0},
        {-32768.0 - kStep, -32768.0},
        {kInf, kTop},
        {-kInf, -32768.0},
        {kNaN, 0.0},
    };
    for (const auto& c : cases) {
        double out = lineValue(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_FALSE(std::signbit(out) && out == 0) << c.in << " became -0";
    }
}

TEST(SampleLine, SensorNamesTheLineAndAxesKeepTheirOrder) {
    struct Case {
        MotionSample sample;
        const char* line;
    } cases[] = {
        {sample(kAccel, 0, 1, -1, 2), "a 1.0000 -1.0000 2.0000\n"},
        {sample(kGyro, 0, 1, -1, 2), "g 1.0000 -1.0000 2.0000\n"},
        {sample(kGyro, 12345.678, -90.25, 0.125, 720), "g -90.2500 0.1250 720.0000\n"},
        // The time decides when a line goes, never what it says.
        {sample(kGyro, -kInf, -90.25, 0.125, 720), "g -90.2500 0.1250 720.0000\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(sampleLine(c.sample), c.line);
}

// Times in multiples of the spacing S (1/1024 s, a power of two), so the edges are exact.
constexpr double S = kMinimumSpacing;

TEST(SampleLimiter, EachSampleGoesAtItsSensorsRateUpToOneEverySpacing) {
    // A 100 Hz and a 400 Hz sensor lose nothing; only samples closer than S wait.
    struct Step {
        SensorKind sensor;
        double at;
        bool sent;
    } steps[] = {
        {kAccel, 0.0, true},                                 // the first sample always goes
        {kAccel, 0.5 * S, false},  {kGyro, 0.5 * S, true},   // the other sensor is not held back
        {kAccel, 0.75 * S, false}, {kAccel, 1.5 * S, true},  // S after the first
        {kGyro, 1.25 * S, false},  {kGyro, 2 * S, true},    {kAccel, 2 * S, false},
        {kAccel, 0.01, true},      {kAccel, 0.02, true},    {kAccel, 0.0225, true},  // 100 Hz, 400 Hz
        {kAccel, 0.025, true},
    };
    SampleLimiter limiter;
    for (const auto& s : steps) {
        EXPECT_EQ(limiter.offer(sample(s.sensor, s.at, 1)).has_value(), s.sent)
            << static_cast<int>(s.sensor) << " at " << s.at;
    }
    // Every sample of a 1 kHz sensor goes (its samples are just over S apart).
    SampleLimiter fast;
    int sent = 0;
    for (int i = 0; i < 1000; ++i) sent += fast.offer(sample(kGyro, 10 + i * 0.001, i)).has_value();
    EXPECT_EQ(sent, 1000);
}

TEST(SampleLimiter, HalfASpacingApartOnlyFirstThenOneSpacingAfterTheFirst) {
    SampleLimiter limiter;
    EXPECT_TRUE(limiter.offer(sample(kAccel, 0, 1)));
    EXPECT_FALSE(limiter.offer(sample(kAccel, 0.5 * S, 1)));
    EXPECT_TRUE(limiter.offer(sample(kAccel, S, 1)));
    // Accelerometer and gyroscope at the same instant: both written.
    EXPECT_TRUE(limiter.offer(sample(kGyro, S, 1)));
}

TEST(SampleLimiter, SampleHeldBackDoesNotMoveItsSensorsSlot) {
    // Had the held sample counted as sent, the one at S would wait until 1.9 S.
    SampleLimiter limiter;
    EXPECT_TRUE(limiter.offer(sample(kAccel, 0, 1)));
    EXPECT_FALSE(limiter.offer(sample(kAccel, 0.875 * S, 2)));
    EXPECT_EQ(limiter.offer(sample(kAccel, S, 3)), "a 3.0000 0.0000 0.0000\n");
    EXPECT_FALSE(limiter.nextDue());
}

TEST(SampleLimiter, SampleHeldBackIsReplacedByNewerOnesAndSentWhenItsSlotOpens) {
    // One timeline; each step offers a sample or looks at what is due.
    enum Kind { Offer, Due };
    struct Step {
        Kind kind;
        SensorKind sensor;
        double at;
        double x;
        const char* expect;  // the line offer returns, or takeDue's lines joined; "" none
        double nextDue;      // -1: nothing pending afterwards
    } steps[] = {
        {Offer, kAccel, 0.0, 1, "a 1.0000 0.0000 0.0000\n", -1},
        {Offer, kAccel, 0.25 * S, 2, "", S},
        {Offer, kAccel, 0.5 * S, 3, "", S},  // replaces the one before
        {Offer, kGyro, 0.5625 * S, 1, "g 1.0000 0.0000 0.0000\n", S},
        {Offer, kGyro, 0.625 * S, 4, "", S},  // the earlier of the two
        {Due, kAccel, 0.96875 * S, 0, "", S},
        {Due, kAccel, S, 0, "a 3.0000 0.0000 0.0000\n", 1.5625 * S},
        {Due, kAccel, 1.75 * S, 0, "g 4.0000 0.0000 0.0000\n", -1},
        {Due, kAccel, 1.0, 0, "", -1},  // sent once only
        // A sample at its slot goes at once and drops the one waiting.
        {Offer, kAccel, 1.5, 1, "a 1.0000 0.0000 0.0000\n", -1},
        {Offer, kAccel, 1.5 + 0.5 * S, 2, "", 1.5 + S},
        {Offer, kAccel, 1.5 + 1.5 * S, 3, "a 3.0000 0.0000 0.0000\n", -1},
        {Due, kAccel, 2.0, 0, "", -1},
        // A pending sample sent late counts as sent when it went, not when it was read.
        {Offer, kGyro, 3.0, 1, "g 1.0000 0.0000 0.0000\n", -1},
        {Offer, kGyro, 3.0 + 0.25 * S, 2, "", 3.0 + S},
        {Due, kGyro, 3.0 + 2 * S, 0, "g 2.0000 0.0000 0.0000\n", -1},
        {Offer, kGyro, 3.0 + 2.5 * S, 5, "", 3.0 + 3 * S},
        {Due, kGyro, 3.0 + 3.25 * S, 0, "g 5.0000 0.0000 0.0000\n", -1},
    };
    SampleLimiter limiter;
    for (const auto& s : steps) {
        std::string got;
        if (s.kind == Due) {
            for (const auto& line : limiter.takeDue(s.at)) got += line;
        } else {
            got = limiter.offer(sample(s.sensor, s.at, s.x)).value_or("");
        }
        EXPECT_EQ(got, s.expect) << "at " << s.at;
        auto due = limiter.nextDue();
        if (s.nextDue < 0) {
            EXPECT_FALSE(due) << "at " << s.at;
        } else {
            ASSERT_TRUE(due) << "at " << s.at;
            EXPECT_NEAR(*due, s.nextDue, 1e-9) << "at " << s.at;
        }
    }
}

TEST(SampleLimiter, BurstReadAtOneInstantSendsItsFirstAndThenItsLastRecord) {
    SampleLimiter limiter;
    std::vector<std::string> sent;
    for (int i = 1; i <= 15; ++i) {
        if (auto line = limiter.offer(sample(kAccel, 5.0, i))) sent.push_back(*line);
    }
    for (const auto& line : limiter.takeDue(5.0 + 1.25 * S)) sent.push_back(line);
    EXPECT_EQ(sent, (std::vector<std::string>{"a 1.0000 0.0000 0.0000\n", "a 15.0000 0.0000 0.0000\n"}));
}

}  // namespace
}  // namespace tonavirk::motiontool
