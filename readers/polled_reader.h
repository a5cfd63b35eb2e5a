// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <vector>

#include "bridge/native_reader.h"
#include "readers/poller.h"

namespace tonavirk {

// A reader that samples its source on a Poller: its channels, and ticks every `every`
// seconds from start() to stop(). The poller holds the reader weakly, so a reader let go
// while it runs is not kept alive by its own timer. A reader made through create()
// (always owned by a shared_ptr) gives its channels and tick(); one with more to do on
// start or stop overrides them and calls startPolling() and stopPolling().
class PolledReader : public NativeReader, public std::enable_shared_from_this<PolledReader> {
public:
    const std::vector<ChannelInfo>& channels() const override { return channels_; }
    void start(EmitCallback emit) override { startPolling(std::move(emit)); }
    void stop() override { stopPolling(); }

    // One sample. The poller calls it; tests may too, while stopped.
    virtual void tick(const EmitCallback& emit) = 0;

protected:
    explicit PolledReader(double every) : every_(every) {}

    void startPolling(EmitCallback emit);
    void stopPolling() { poller_.stop(); }

    std::vector<ChannelInfo> channels_;

private:
    const double every_;
    Poller poller_;
};

}  // namespace tonavirk
