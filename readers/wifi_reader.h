// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <vector>

#include "bridge/native_reader.h"
#include "readers/polled_reader.h"
#include "readers/wifi_source.h"

namespace tonavirk {

// Wi-Fi signal and noise, once a second.
class WiFiReader final : public PolledReader {
public:
    static std::shared_ptr<WiFiReader> create(std::unique_ptr<WiFiSource> source);

    // One reading of both levels. The poller calls it; tests may too, while stopped.
    void tick(const EmitCallback& emit) override;

private:
    explicit WiFiReader(std::unique_ptr<WiFiSource> source);

    std::unique_ptr<WiFiSource> source_;
};

}  // namespace tonavirk
