// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "linux/dbus_wire.h"

namespace tonavirk {

// A bare connection to a bus that only listens, for signals that come by the thousand a
// second: it asks the bus for what its match rules name and hands each signal over as
// bytes read in place, on its own thread, reading whatever has come every `batch` (sooner
// when they come fast enough to fill the socket meanwhile) instead of waking for each
// (GDBus's message objects and its hop to the caller's thread cost far more than the work). It connects at start, and
// again after the bus goes away, at most every ten seconds.
//
// Only broadcast signals reach the handler: those the bus routed by our rules, which it
// checks against the sender's names (a rule's well-known sender matches only its owner).
// Signals sent to us by name are dropped, as anyone may send them.
class DBusSignalStream {
public:
    using Handler = std::function<void(const dbus_wire::Header&)>;

    // `rules` as AddMatch takes them. `handler` runs on the stream's thread and must not block.
    DBusSignalStream(std::string address, std::vector<std::string> rules, Handler handler,
                     std::chrono::milliseconds batch = std::chrono::milliseconds(50));
    // Once it returns the handler no longer runs. Not from inside the handler.
    ~DBusSignalStream();

    DBusSignalStream(const DBusSignalStream&) = delete;
    DBusSignalStream& operator=(const DBusSignalStream&) = delete;

private:
    void run();
    bool connectAndListen();
    bool pause(std::chrono::milliseconds time);  // false when stopping
    void readUntilClosed(int fd);

    std::string address_;
    std::vector<std::string> rules_;
    Handler handler_;
    std::chrono::milliseconds batch_;
    int wake_ = -1;  // an eventfd: stopping
    std::thread thread_;
};

}  // namespace tonavirk
