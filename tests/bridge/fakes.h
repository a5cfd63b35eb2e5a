// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/motion_reader.h"
#include "bridge/native_reader.h"

namespace tonavirk::testing {

// A reader whose emit callback the test calls directly.
class FakeReader final : public NativeReader {
public:
    // The channel list is fixed at construction.
    explicit FakeReader(std::vector<ChannelInfo> channels) : channels_(std::move(channels)) {}

    const std::vector<ChannelInfo>& channels() const override { return channels_; }
    // Counts calls and keeps the latest callback; emit() below calls it, so a test must start the
    // reader first.
    void start(EmitCallback emit) override {
        ++starts;
        emit_ = std::move(emit);
    }
    // Only counts, and keeps emit_, so tests can still send readings after a stop.
    void stop() override { ++stops; }

    void emit(const std::string& id, double value) { emit_(id, value); }
    const EmitCallback& emitCallback() const { return emit_; }

    int starts = 0;
    int stops = 0;

private:
    std::vector<ChannelInfo> channels_;
    EmitCallback emit_;
};

// Two fixed channels. start stores both callbacks in public fields, so tests can call them
// directly or copy one to act as an earlier session.
class FakeMotion final : public MotionReader {
public:
    FakeMotion() {
        channels_ = {ChannelInfo{"mac.shake", "motion.accel", "Shake", "m/s\u00b2"},
                     ChannelInfo{"mac.roll", "orientation.roll", "Tilt left\u2013right"}};
    }

    // Reads the public flag on each call, so tests can change availability mid-test.
    bool available() const override { return isAvailable; }
    const std::vector<ChannelInfo>& channels() const override { return channels_; }
    void start(EmitCallback e, StatusCallback s) override {
        ++starts;
        emit = std::move(e);
        status = std::move(s);
    }
    void stop() override { ++stops; }

    bool isAvailable = true;
    int starts = 0;
    int stops = 0;
    EmitCallback emit;
    StatusCallback status;

private:
    std::vector<ChannelInfo> channels_;
};

}  // namespace tonavirk::testing
