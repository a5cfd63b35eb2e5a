// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "motion/launcher.h"

namespace tonavirk {

// Runs `pkexec <tool> <socket path>` without waiting for it. pkexec asks polkit for
// an administrator's password on behalf of this process and then becomes the tool,
// so it ends when the tool ends. Its end is reported on the main loop. The error
// output of pkexec and of the tool is read through a pipe, never passed on to ours.
class PkexecLauncher final : public Launcher {
public:
    // The most of the error output kept to tell how the launch ended.
    static constexpr std::size_t kKeptErrorOutput = 4096;

    explicit PkexecLauncher(std::string pkexec = "/usr/bin/pkexec") : pkexec_(std::move(pkexec)) {}

    Launch launch(const std::string& tool, const std::string& socketPath, Ended ended) override;

    // pkexec's exit status and error output mapped onto how the launch ended: 126
    // dismissed, 127 refused unless the output says it was cancelled.
    static LaunchEnd endFor(bool exited, int exitStatus, std::string_view errorOutput);
    // Whether process `pid` is still the program named `name`: pkexec asking for the
    // password, not yet the tool it becomes.
    static bool stillRunning(pid_t pid, std::string_view name);

private:
    std::string pkexec_;
};

}  // namespace tonavirk
