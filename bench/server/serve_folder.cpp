// SPDX-License-Identifier: GPL-3.0-or-later
// Serves a folder with WebServer until killed; prints the port once it listens.
// Usage: tonavirk-serve FOLDER [PORT]   (PORT 0 or absent: any free port)

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "server/web_server.h"

namespace {

// Tasks posted from any thread are queued under the mutex and then run one at a time, first in
// first out, on the thread that calls runForever.
class BlockingMainQueue final : public tonavirk::MainQueue {
public:
    void post(std::function<void()> task) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            tasks_.push_back(std::move(task));
        }
        // Notifying after the guard's scope has closed lets the woken thread take the mutex at
        // once instead of blocking on it again.
        wake_.notify_one();
    }

    // No timer is started; the returned Wake is an empty function, so calling it does nothing.
    Wake startGridTimer(double, std::function<void()>) override {
        return [] {};
    }

    [[noreturn]] void runForever() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // The predicate covers spurious wake-ups; the task runs after the lock is
                // released, so it can post further tasks without deadlocking on the mutex.
                wake_.wait(lock, [this] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s FOLDER [PORT]\n", argv[0]);
        return 2;
    }
    auto queue = std::make_shared<BlockingMainQueue>();
    tonavirk::WebServer::Options options;
    // A PORT that is not a number reads as 0 through atoi, which asks for any free port.
    options.preferredPort = argc == 3 ? static_cast<std::uint16_t>(std::atoi(argv[2])) : 0;
    auto server = tonavirk::WebServer::create(queue, options);
    // The port is flushed at once so that a process reading stdout through a pipe sees it without
    // waiting for a buffer to fill.
    server->start(argv[1], [](std::uint16_t port) {
        std::printf("%u\n", static_cast<unsigned>(port));
        std::fflush(stdout);
    });
    // runForever never returns, so the process ends only when it is killed.
    queue->runForever();
}
