// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/app/clock_reader.h"

#include <time.h>

namespace tonavirk::bench {

namespace {

// CLOCK_REALTIME, the clock behind the page's Date.now().
double wallMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // For example, tv_sec 2 and tv_nsec 500000 give 2000 + 0.5 = 2000.5 ms.
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

std::shared_ptr<ClockReader> ClockReader::create(double interval) {
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<ClockReader>(new ClockReader(interval));
}

ClockReader::ClockReader(double interval) : interval_(interval) {
    // rateHz follows from the interval: the default 0.073 s gives about 13.7 per second.
    channels_ = {ChannelInfo{.id = channelId,
                             .kind = "clock",
                             .label = "Emit time",
                             .unit = "ms",
                             .adaptive = true,
                             .rateHz = 1.0 / interval}};
}

void ClockReader::start(EmitCallback emit) {
    std::weak_ptr<ClockReader> weak = weak_from_this();
    // The poller's callback holds only a weak pointer. Once the reader is gone, a tick emits
    // nothing.
    poller_.start(interval_, [weak, emit = std::move(emit)] {
        if (weak.lock()) emit(channelId, wallMilliseconds());
    });
}

void ClockReader::stop() {
    poller_.stop();
}

}  // namespace tonavirk::bench
