// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

#include "support/spawned_server.h"

namespace tonavirk::testing {

// A D-Bus daemon of the test's own (session configuration), gone with this object.
// Skip the test when available() is false.
class PrivateBus {
public:
    static bool available() { return haveProgram("dbus-daemon"); }

    PrivateBus() : daemon_({"dbus-daemon", "--session", "--nofork", "--print-address=FD"}, "FD") {}

    // The bus address, empty when the daemon did not start.
    const std::string& address() const { return daemon_.line(); }
    // The bus goes away: every connection to it is closed by the peer.
    void stop() { daemon_.stop(); }

private:
    SpawnedServer daemon_;
};

}  // namespace tonavirk::testing
