// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/discovery.h"
#include "linux/sysfs.h"
#include "linux/system_root.h"
#include "readers/wifi_source.h"

namespace tonavirk {

// One device's row of /proc/net/wireless, as printed.
struct WirelessEntry {
    std::string name;
    int status = 0;
    int link = 0;
    int level = 0;
    int noise = 0;
};

// The device rows of /proc/net/wireless in their order; header and malformed rows left out.
std::vector<WirelessEntry> parseWireless(std::string_view text);

// A level as dBm, or 0 for none. The kernel prints dBm levels as negative numbers above
// -256; -256 is the "invalid" mark (cfg80211 drivers give it for noise every time), and a
// level of 0 or above is either no reading or a driver's own relative scale, not dBm.
int dBmOrNone(int level);

// The first interface in /proc/net/wireless, found once; its row read every tick.
class ProcNetWireless final : public WiFiSource {
public:
    explicit ProcNetWireless(const SystemRoot& root = {});

    bool hasInterface() const override { return !interface_.empty(); }
    WiFiLevels read() override;

    const std::string& interfaceName() const { return interface_; }
    Discovery discovery() const override { return discovery_; }

private:
    sysfs::KeptFile file_;
    std::string interface_;
    std::unique_ptr<char[]> buffer_;
    Discovery discovery_;
};

}  // namespace tonavirk
