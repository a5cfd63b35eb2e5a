// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

#include "support/spawned_server.h"

namespace tonavirk::testing {

// An X server of the test's own on a free display, gone with this object. Tests using
// it take the tonavirk_xvfb resource lock. Skip the test when available() is false.
class Xvfb {
public:
    static bool available() { return haveProgram("Xvfb"); }

    Xvfb() : server_({"Xvfb", "-displayfd", "FD", "-nolisten", "tcp", "-screen", "0", "320x240x24"}, "FD") {}

    // ":N", or empty when the server did not start.
    std::string display() const { return server_.line().empty() ? std::string() : ":" + server_.line(); }
    // The server goes away.
    void stop() { server_.stop(); }

private:
    SpawnedServer server_;
};

}  // namespace tonavirk::testing
