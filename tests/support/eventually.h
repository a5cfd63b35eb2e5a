// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tonavirk::testing {

// Whether `condition` holds within a long wait (30 s): for what the system finishes a
// moment after the call that asked for it, such as a joined thread leaving /proc.
inline bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace tonavirk::testing
