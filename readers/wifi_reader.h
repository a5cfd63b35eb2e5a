#pragma once

#include <memory>
#include <vector>

#include "bridge/native_reader.h"
#include "readers/poller.h"
#include "readers/wifi_source.h"

namespace tonavirk {

// Wi-Fi signal and noise, once a second.
class WiFiReader final : public NativeReader, public std::enable_shared_from_this<WiFiReader> {
public:
    static std::shared_ptr<WiFiReader> create(std::unique_ptr<WiFiSource> source);

    const std::vector<ChannelInfo>& channels() const override { return channels_; }
    void start(EmitCallback emit) override;
    void stop() override;

    // One reading of both levels. The poller calls it; tests may too, while stopped.
    void tick(const EmitCallback& emit);

private:
    explicit WiFiReader(std::unique_ptr<WiFiSource> source);

    Poller poller_;
    std::unique_ptr<WiFiSource> source_;
    std::vector<ChannelInfo> channels_;
};

}  // namespace tonavirk
