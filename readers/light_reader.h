// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>

#include "readers/light_source.h"
#include "readers/polled_reader.h"

namespace tonavirk {

// Ambient light from the first sensor the source found, twice a second, in lux as the
// sensor gives it (the bridge drops what is not a number). It ticks from start() to
// stop() even without a channel.
class LightReader final : public PolledReader {
public:
    static std::shared_ptr<LightReader> create(std::unique_ptr<LightSource> source);

    // One sample. The poller calls it; tests may too, while stopped.
    void tick(const EmitCallback& emit) override;

private:
    explicit LightReader(std::unique_ptr<LightSource> source);

    std::unique_ptr<LightSource> source_;
};

}  // namespace tonavirk
