#pragma once

#include <string>

#include "motion/launcher.h"

namespace tonavirk {

// Runs `pkexec <tool> <socket path>` without waiting for it. pkexec asks polkit for
// an administrator's password on behalf of this process and then becomes the tool,
// so it ends when the tool ends. Its end is reported on the main loop.
class PkexecLauncher final : public Launcher {
public:
    explicit PkexecLauncher(std::string pkexec = "/usr/bin/pkexec") : pkexec_(std::move(pkexec)) {}

    std::optional<std::string> launch(const std::string& tool, const std::string& socketPath, Ended ended) override;

    // pkexec's exit status mapped onto how the launch ended (126 dismissed, 127 refused).
    static LaunchEnd endFor(bool exited, int exitStatus);

private:
    std::string pkexec_;
};

}  // namespace tonavirk
