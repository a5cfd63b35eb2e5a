// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <vector>

#include "bridge/motion_reader.h"

namespace tonavirk::testing {

// The bridge's motion slot, left empty: for benchmarks and tests without motion.
class NoMotion final : public MotionReader {
public:
    bool available() const override { return false; }
    const std::vector<ChannelInfo>& channels() const override { return none_; }
    void start(EmitCallback, StatusCallback) override {}
    void stop() override {}

private:
    std::vector<ChannelInfo> none_;
};

}  // namespace tonavirk::testing
