#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/main_queue.h"

namespace tonavirk {

// Serves the page folder over HTTP on 127.0.0.1 only, on preferredPort or, when
// that cannot be had, on one port the system chooses.
class WebServer : public std::enable_shared_from_this<WebServer> {
public:
    static constexpr std::uint16_t preferredPort = 47123;

    // Opens nothing. `mainQueue` is where `ready` is delivered.
    static std::shared_ptr<WebServer> create(std::shared_ptr<MainQueue> mainQueue);
    ~WebServer();

    // Call once, on the main thread. `ready(port)` runs later on the main queue,
    // once for each listener that becomes ready.
    void start(const std::filesystem::path& root, std::function<void(std::uint16_t)> ready);

private:
    explicit WebServer(std::shared_ptr<MainQueue> mainQueue);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tonavirk
