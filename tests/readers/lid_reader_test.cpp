// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "readers/lid_reader.h"
#include "support/recorder.h"

namespace tonavirk {
namespace {

using testing::lastValue;
using testing::Recorder;

// A lid sensor whose answers the test sets, and which counts what it was asked.
class FakeLidSource final : public LidSource {
public:
    // The counters are atomic because the poller thread bumps them outside the mutex while the
    // test reads them.
    struct State {
        std::mutex mutex;
        LidSensorKind kind = LidSensorKind::featureReport;
        // 0xB4 + 0x00 * 256 gives the default angle of 180.
        std::vector<std::uint8_t> report{1, 0xB4, 0x00};  // what the device writes back
        std::optional<std::size_t> length = 3;            // nothing: the request fails
        std::optional<double> angle;
        std::atomic<int> opens{0};
        std::atomic<int> requests{0};
        // These three hold what the most recent feature-report request asked for.
        std::uint8_t askedId = 0;
        std::size_t askedSize = 0;
        bool bufferWasZero = false;
    };

    explicit FakeLidSource(std::shared_ptr<State> state) : state_(std::move(state)) {}

    LidSensorKind kind() const override { return state_->kind; }
    void open() override { ++state_->opens; }
    // Copies at most min(buffer size, report size) bytes, but returns the configured length
    // whatever was copied, so a test can claim a short report while the buffer holds full data.
    std::optional<std::size_t> featureReport(std::uint8_t reportId, std::span<std::uint8_t> buffer) override {
        ++state_->requests;
        std::lock_guard lock(state_->mutex);
        state_->askedId = reportId;
        state_->askedSize = buffer.size();
        state_->bufferWasZero = true;
        for (auto b : buffer) state_->bufferWasZero = state_->bufferWasZero && b == 0;
        for (std::size_t i = 0; i < buffer.size() && i < state_->report.size(); ++i) buffer[i] = state_->report[i];
        return state_->length;
    }
    std::optional<double> angle() override {
        std::lock_guard lock(state_->mutex);
        return state_->angle;
    }

private:
    std::shared_ptr<State> state_;
};

struct Lid {
    std::shared_ptr<FakeLidSource::State> state = std::make_shared<FakeLidSource::State>();
    std::shared_ptr<LidReader> reader;

    // The kind is set before the reader is created, so the reader sees it from the start.
    explicit Lid(LidSensorKind kind = LidSensorKind::featureReport) {
        state->kind = kind;
        reader = LidReader::create(std::make_unique<FakeLidSource>(state));
    }
    void answer(std::vector<std::uint8_t> report, std::optional<std::size_t> length) {
        std::lock_guard lock(state->mutex);
        state->report = std::move(report);
        state->length = length;
    }
    std::vector<testing::Reading> tick() {
        Recorder rec;
        reader->tick(rec.callback());
        return rec.take();
    }
};

// Bytes 1 and 2 form a little-endian number: 0x2C + 0x01 * 256 = 300, and 0xFF, 0xFF gives 65535
// with no clamp to the 0 to 180 channel range.
TEST(LidAngleTest, BytesOneAndTwoLittleEndian) {
    const struct {
        std::array<std::uint8_t, 3> bytes;
        double angle;
    } cases[] = {
        {{1, 0xB4, 0x00}, 180}, {{1, 0x2C, 0x01}, 300},   {{1, 0x00, 0x00}, 0},
        {{1, 0x00, 0x01}, 256}, {{1, 0xFF, 0xFF}, 65535}, {{9, 0x0F, 0x01}, 271},  // byte 0 plays no part
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lidAngleFromReport(c.bytes, 3), c.angle) << int(c.bytes[1]) << "," << int(c.bytes[2]);
    }
}

// Under three bytes means no angle even though the buffer holds a valid one; from three bytes on,
// 0x5A gives 90 whatever follows.
TEST(LidAngleTest, ReportsUnderThreeBytesCarryNoAngle) {
    const std::array<std::uint8_t, 8> full{1, 0x5A, 0x00, 7, 7, 7, 7, 7};
    for (std::size_t length : {0u, 1u, 2u}) EXPECT_EQ(lidAngleFromReport(full, length), std::nullopt) << length;
    for (std::size_t length : {3u, 4u, 8u}) EXPECT_EQ(lidAngleFromReport(full, length), 90.0) << length;
}

TEST(LidReaderTest, OneChannelWithASensor) {
    Lid lid;
    ASSERT_EQ(lid.reader->channels().size(), 1u);
    auto expected = nlohmann::json::parse(R"json({"id":"mac.lid","kind":"lid.angle","label":"Lid angle",
        "unit":"\u00b0","range":[0,180],"adaptive":true,"minSpan":20,"rateHz":30})json");
    EXPECT_EQ(lid.reader->channels()[0].json(), expected);
    EXPECT_EQ(lid.reader->channels()[0].unit, "\xC2\xB0");  // the degree sign in UTF-8
}

// Each tick asks for report id 1 into an 8-byte buffer that must arrive all zeros.
TEST(LidReaderTest, TickAsksForFeatureReportOneIntoEightZeroedBytes) {
    Lid lid;
    auto readings = lid.tick();
    EXPECT_EQ(readings, (std::vector<testing::Reading>{{"mac.lid", 180.0}}));
    EXPECT_EQ(lid.state->askedId, 1);
    EXPECT_EQ(lid.state->askedSize, 8u);
    EXPECT_TRUE(lid.state->bufferWasZero);
}

// One reader goes through every case, so a failed or short report must not stop later ticks from
// emitting.
TEST(LidReaderTest, FailedAndShortReportsAreSkippedAndTheNextTickTriesAgain) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> report;
        std::optional<std::size_t> length;
        std::optional<double> emitted;
    } cases[] = {
        {"failed request", {1, 0xB4, 0}, std::nullopt, std::nullopt},
        {"two bytes back", {1, 0xB4, 0}, 2, std::nullopt},
        {"nothing back", {}, 0, std::nullopt},
        {"three bytes", {1, 0x2C, 0x01}, 3, 300.0},
        {"full report", {1, 0x2C, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 8, 300.0},
    };
    Lid lid;
    for (const auto& c : cases) {
        lid.answer(c.report, c.length);
        EXPECT_EQ(lastValue(lid.tick(), "mac.lid"), c.emitted) << c.name;
    }
}

// An angle sensor's value is emitted as is; with no value the tick emits nothing, and no feature
// report is ever requested.
TEST(LidReaderTest, AngleSensorReadingsPassStraightThrough) {
    Lid lid(LidSensorKind::angle);
    ASSERT_EQ(lid.reader->channels().size(), 1u);
    EXPECT_TRUE(lid.tick().empty());  // no reading yet
    {
        std::lock_guard lock(lid.state->mutex);
        lid.state->angle = 112.5;
    }
    EXPECT_EQ(lid.tick(), (std::vector<testing::Reading>{{"mac.lid", 112.5}}));
    EXPECT_EQ(lid.state->requests, 0);  // no feature reports for such a sensor
}

// With no sensor there is no channel, and start neither opens the source nor asks for reports.
TEST(LidReaderTest, WithoutASensorNoChannelAndStartDoesNothing) {
    Lid lid(LidSensorKind::none);
    EXPECT_TRUE(lid.reader->channels().empty());
    Recorder rec;
    lid.reader->start(rec.callback());
    // A started poller ticks at once; give it the chance to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lid.reader->stop();
    lid.reader->stop();
    EXPECT_EQ(lid.state->opens, 0);
    EXPECT_EQ(lid.state->requests, 0);
    EXPECT_TRUE(rec.take().empty());
}

// start() opens the source before returning, once per start, so a restart opens it again; each
// tick emits even when the angle has not changed.
TEST(LidReaderTest, EveryTickEmitsEvenWhenTheAngleStaysAndRestartOpensAgain) {
    Lid lid;
    Recorder rec;
    lid.reader->start(rec.callback());
    EXPECT_EQ(lid.state->opens, 1);
    ASSERT_TRUE(rec.waitForCount("mac.lid", 5));
    lid.reader->stop();
    // Every recorded reading is the unchanged 180.
    for (const auto& [id, value] : rec.take()) EXPECT_EQ(value, 180.0);

    lid.answer({1, 0x2C, 0x01}, 3);
    lid.reader->start(rec.callback());
    EXPECT_EQ(lid.state->opens, 2);
    EXPECT_TRUE(rec.waitFor("mac.lid", [](double v) { return v == 300.0; }));
    lid.reader->stop();
}

// Destroying the reader while it runs must stop the poller; at most one tick already in progress
// may still make a request.
TEST(LidReaderTest, TicksAfterTheReaderIsGoneDoNothing) {
    auto state = std::make_shared<FakeLidSource::State>();
    Recorder rec;
    {
        auto reader = LidReader::create(std::make_unique<FakeLidSource>(state));
        reader->start(rec.callback());
        ASSERT_TRUE(rec.waitFor("mac.lid"));
    }  // destroyed while started: the poller goes with it
    const int requests = state->requests;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(state->requests, requests + 1);  // at most a tick that was already running
}

}  // namespace
}  // namespace tonavirk
