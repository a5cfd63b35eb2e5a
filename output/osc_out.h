// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "output/osc_target.h"

namespace tonavirk {

// Sends each reading as one OSC message (its channel's address, one float) over UDP
// to every target, from the thread that read it. Each target has its own
// non-blocking socket, so a send never waits: a datagram the socket cannot take
// now is dropped and counted, and a target that refuses (nothing listens there)
// neither stops the others nor itself; it is told about once through `warn`.
class OscOut {
public:
    // Called from a reader's thread: must be safe to call from any thread.
    using Warn = std::function<void(const std::string& message)>;

    // Resolves every target and opens its socket; nothing is opened when one of them
    // cannot be (an unknown host), and the answer says which and why.
    static Result<std::shared_ptr<OscOut>> open(const std::vector<OscTarget>& targets, Warn warn = {});
    ~OscOut();

    OscOut(const OscOut&) = delete;
    OscOut& operator=(const OscOut&) = delete;

    // Any thread, never blocks. Values that are not finite are not sent.
    void send(const std::string& channelId, double value);
    // The same to an OSC address of the caller's (a valid one).
    void sendToAddress(const std::string& address, double value);

    // Datagrams handed to the system, and those dropped (a full socket, an error), over all targets.
    std::uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    struct Socket {
        std::string name;  // as the user gave it
        int fd = -1;
        std::atomic<bool> refused{false};
    };

    explicit OscOut(Warn warn) : warn_(std::move(warn)) {}
    void sendOn(Socket& socket, const void* data, std::size_t size);

    std::vector<std::unique_ptr<Socket>> sockets_;
    Warn warn_;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace tonavirk
