// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <vector>

#include "output/osc_target.h"

namespace tonavirk {

// `tonavirk --osc HOST:PORT --no-window`: the readers (and motion, when the tool is
// beside the app) streamed to `targets` over OSC, with no window, page or server,
// until SIGINT or SIGTERM. Returns the process's exit status: 0 after a signal, 1
// when a target cannot be opened (nothing is read or sent then).
int runHeadless(const std::vector<OscTarget>& targets);

}  // namespace tonavirk
