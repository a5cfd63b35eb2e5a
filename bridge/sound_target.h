// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <nlohmann/json.hpp>

namespace tonavirk {

// The app's native sound as the bridge sees it: what the describe answer says of it, and
// the page's messages about it. Main thread.
class SoundTarget {
public:
    virtual ~SoundTarget() = default;
    // {"available": bool, "message": text when not}: whether a sound server answers.
    virtual nlohmann::json describeSound() = 0;
    // The "sound" member of a routes message, {"type": "sound"} or {"type": "soundRecord"}.
    virtual void soundMessage(const nlohmann::json& body) = 0;
};

}  // namespace tonavirk
