// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Shared by the motion client tests: a recorder for the two callbacks, launchers,
// a peer that plays the tool, and counts of this process's descriptors and threads.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eventually.h"  // beside this file
#include "motion/launcher.h"
#include "motion/motion_client.h"
#include "motion/stream_format.h"

namespace tonavirk::testing {

using Status = std::pair<std::string, std::optional<std::string>>;

// Collects statuses and readings from any thread; waits are bounded only so that a
// broken build fails instead of hanging, never to judge speed.
class Recorder {
public:
    EmitCallback emit() {
        return [this](const std::string& id, double value) {
            std::lock_guard lock(mutex_);
            readings_.emplace_back(id, value);
            changed_.notify_all();
        };
    }
    StatusCallback status(std::function<void(const Status&)> also = {}) {
        return [this, also](const std::string& s, const std::optional<std::string>& message) {
            {
                std::lock_guard lock(mutex_);
                statuses_.emplace_back(s, message);
                changed_.notify_all();
            }
            if (also) also({s, message});
        };
    }
    bool waitForStatuses(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return statuses_.size() >= count; });
    }
    bool waitForReadings(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return readings_.size() >= count; });
    }
    std::vector<Status> statuses() {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    std::vector<std::pair<std::string, double>> readings() {
        std::lock_guard lock(mutex_);
        return readings_;
    }

private:
    static constexpr std::chrono::seconds kPatience{30};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Status> statuses_;
    std::vector<std::pair<std::string, double>> readings_;
};

inline Status on() {
    return {"on", std::nullopt};
}
inline Status error(const std::string& message) {
    return {"error", message};
}

// Connects to the motion client's socket as the tool would and writes what it is told.
class Peer {
public:
    explicit Peer(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = motion::socketAddress(path);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), motion::kSocketAddressLength) == 0;
    }
    ~Peer() { close(); }
    bool connected() const { return connected_; }
    bool write(const std::string& bytes) {
        return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

inline std::size_t countEntries(const char* folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}
inline std::size_t openDescriptors() {
    return countEntries("/proc/self/fd");
}
inline std::size_t threads() {
    return countEntries("/proc/self/task");
}
// This process's thread count once it is `expected`, or as it is after a long wait: a
// joined thread can still be listed in /proc/self/task for a moment.
inline std::size_t threadsSettledAt(std::size_t expected) {
    eventually([&] { return threads() == expected; });
    return threads();
}
// The thread count to come back to. One thread is made and joined first: a sanitizer
// runtime starts a helper thread of its own at the first one and keeps it.
inline std::size_t threadBaseline() {
    pid_t tid = 0;
    std::thread([&] { tid = ::gettid(); }).join();
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    eventually([&] { return !std::filesystem::exists(task); });
    return threads();
}

// A private folder for one test's socket.
class SocketFolder {
public:
    SocketFolder() {
        char name[] = "/tmp/tonavirk-motion-test-XXXXXX";
        path_ = ::mkdtemp(name) ? name : "";
    }
    ~SocketFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string socket() const { return path_ + "/tonavirk-motion-" + std::to_string(::getpid()) + ".sock"; }

private:
    std::string path_;
};

inline bool exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

}  // namespace tonavirk::testing
