// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/channel_info.h"
#include "bridge/native_reader.h"

namespace tonavirk {

// Status report of the motion client: "on", or "error" with a message.
using StatusCallback = std::function<void(const std::string& status, const std::optional<std::string>& message)>;

// What the bridge needs of the motion client. available() and channels() are
// constant for the life of the process and safe to call from any thread.
// Made through a static create() and held by shared_ptr, so that its reader thread
// and launch handler can hold it weakly (weak_from_this) and do nothing once it is gone.
class MotionReader {
public:
    virtual ~MotionReader() = default;

    virtual bool available() const = 0;
    virtual const std::vector<ChannelInfo>& channels() const = 0;
    // Both callbacks may be called from any thread until stop().
    virtual void start(EmitCallback emit, StatusCallback status) = 0;
    // Harmless when not running.
    virtual void stop() = 0;
};

}  // namespace tonavirk
