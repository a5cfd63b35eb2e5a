// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/discovery.h"
#include "linux/system_root.h"
#include "readers/fan_source.h"

namespace tonavirk {

// The fans of the hwmon chips under `root`: every `fan*_input`, in chip then input order,
// named by `fan*_label`, else the chip's `name` (thinkpad, applesmc, dell_smm, nct6775...).
// Found once when the source is made; each read opens its file afresh, as the chip
// temperature's do.
class HwmonFans final : public FanSource {
public:
    explicit HwmonFans(const SystemRoot& root = {});

    std::size_t count() const override { return fans_.size(); }
    std::string name(std::size_t fan) const override;
    std::optional<double> rpm(std::size_t fan) override;
    Discovery discovery() const override { return discovery_; }

private:
    struct Fan {
        std::string name;
        std::string path;  // rpm
    };

    // Made in the constructor and never changed: reads from any thread need no lock.
    std::vector<Fan> fans_;
    Discovery discovery_;
};

}  // namespace tonavirk
