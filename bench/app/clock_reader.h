// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <vector>

#include "bridge/native_reader.h"
#include "readers/poller.h"

namespace tonavirk::bench {

// A reader whose one channel carries the wall-clock time of its own emit, in
// milliseconds since the epoch, so a page can tell how long the reading took
// to reach it. It ticks on the readers' own pool, like every sensor reader.
class ClockReader final : public NativeReader, public std::enable_shared_from_this<ClockReader> {
public:
    static constexpr const char* channelId = "mac.emitClock";

    // 73 ms: one reading per delivery, at a phase that wanders over the whole tick.
    static std::shared_ptr<ClockReader> create(double interval = 0.073);

    const std::vector<ChannelInfo>& channels() const override { return channels_; }
    void start(EmitCallback emit) override;
    void stop() override;

private:
    explicit ClockReader(double interval);

    double interval_;
    Poller poller_;
    std::vector<ChannelInfo> channels_;
};

}  // namespace tonavirk::bench
