#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tonavirk {

// How a launch that did start came to an end.
enum class LaunchEnd {
    Ran,        // the tool ran; its own exit status says nothing its stream did not
    Dismissed,  // the user dismissed the password dialog
    Refused,    // not authorised, no way to ask, or the launch failed on the way
};

// Starts the motion tool with the socket path as its one argument, asking for an
// administrator's password on the way where the launcher needs one.
class Launcher {
public:
    using Ended = std::function<void(LaunchEnd end)>;

    virtual ~Launcher() = default;
    // Returns the reason when the launch cannot be started at all; otherwise `ended`
    // is called once, later, on any thread.
    virtual std::optional<std::string> launch(const std::string& tool, const std::string& socketPath,
                                              Ended ended) = 0;
};

}  // namespace tonavirk
