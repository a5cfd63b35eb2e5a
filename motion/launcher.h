// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace tonavirk {

// How a launch that did start came to an end.
enum class LaunchEnd {
    Ran,        // the tool ran (or the launch was called off); its stream has said all
    Dismissed,  // the user dismissed the password dialog
    Refused,    // not authorised, no way to ask, or the launch failed on the way
};

// What launch() gives back.
// A launch under way: its cancel, which ends it while it still waits for the password
// and does nothing once the tool runs or the launch has ended (any thread); or why the
// launch could not be started at all, and then `ended` is never called.
using Launch = Result<std::function<void()>>;

// Starts the motion tool with the socket path as its one argument, asking for an
// administrator's password on the way where the launcher needs one.
class Launcher {
public:
    using Ended = std::function<void(LaunchEnd end)>;

    virtual ~Launcher() = default;
    // Unless it returns an error, `ended` is called once, later, on any thread.
    virtual Launch launch(const std::string& tool, const std::string& socketPath, Ended ended) = 0;
};

}  // namespace tonavirk
