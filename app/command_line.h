// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "output/osc_target.h"

namespace tonavirk {

// What the command line asks of the app. Read before GTK starts, so that the modes
// without a window never open a display.
struct CommandLine {
    enum class Mode { window, sensors, catalogue, help, version, error, headless };
    Mode mode = Mode::window;
    std::string error;  // for Mode::error: what was wrong, for the user
    // Each --osc HOST:PORT, in order: where the window or the headless mode sends OSC.
    std::vector<OscTarget> oscTargets = {};
};

// The arguments after the program's name.
CommandLine parseCommandLine(const std::vector<std::string_view>& args);

// The text of --help.
std::string usageText();

}  // namespace tonavirk
