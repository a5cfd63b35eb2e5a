// SPDX-License-Identifier: GPL-3.0-or-later
#include "bridge/channel_info.h"

namespace tonavirk {

// id, kind, label, adaptive and rateHz are always written; for example, fan speed sets no range,
// so its object has no range member.
nlohmann::json ChannelInfo::json() const {
    nlohmann::json out = nlohmann::json::object();
    out["id"] = id;
    out["kind"] = kind;
    out["label"] = label;
    out["adaptive"] = adaptive;
    out["rateHz"] = rateHz;
    if (unit) out["unit"] = *unit;
    if (range) out["range"] = nlohmann::json::array({range->first, range->second});
    if (minSpan) out["minSpan"] = *minSpan;
    return out;
}

}  // namespace tonavirk
