// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/main_queue.h"

namespace tonavirk {

// Serves the page folder over HTTP on 127.0.0.1 only, on preferredPort or, when
// that cannot be had, on one port the system chooses.
class WebServer : public std::enable_shared_from_this<WebServer> {
public:
    static constexpr std::uint16_t preferredPort = 47123;

    // Opens a listening, non-blocking socket on 127.0.0.1:`port` (0: any free port),
    // or returns -1.
    using ListenerFactory = std::function<int(std::uint16_t port)>;

    // Knobs for tests and tools; the app uses the defaults.
    struct Options {
        std::uint16_t preferredPort = WebServer::preferredPort;
        ListenerFactory openListener;  // empty: openLoopbackListener
        // A connection whose request has not come, or that is drained after its
        // response, is closed when it makes no progress for this long. A response
        // going out is never cut for a pause in the client's reading.
        std::chrono::milliseconds idleTimeout{10000};
        // Beyond this many open connections the least recently active one is closed.
        std::size_t maxConnections = 256;
        // How long accepting pauses when the process is out of descriptors.
        std::chrono::milliseconds acceptPause{100};
    };

    // Opens nothing. `mainQueue` is where `ready` is delivered.
    static std::shared_ptr<WebServer> create(std::shared_ptr<MainQueue> mainQueue);
    static std::shared_ptr<WebServer> create(std::shared_ptr<MainQueue> mainQueue, Options options);

    // The real listener: SO_REUSEADDR, bound to 127.0.0.1 only.
    static int openLoopbackListener(std::uint16_t port);

    // The content type served for a file extension.
    static std::string mimeType(const std::string& extension);
    ~WebServer();

    // Call once, on the main thread. `ready(port)` runs later on the main queue,
    // once for each listener that becomes ready.
    void start(const std::filesystem::path& root, std::function<void(std::uint16_t)> ready);

private:
    WebServer(std::shared_ptr<MainQueue> mainQueue, Options options);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tonavirk
