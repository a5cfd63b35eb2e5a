// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Loopback clients, a fixture page folder and a bounded wait for `ready`.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/manual_main_queue.h"
#include "support/temp_dir.h"

namespace tonavirk::testing {

// A client socket with receive and send timeouts, so that no test can hang.
class Client {
public:
    explicit Client(std::uint16_t port, const char* address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &to.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        connectError_ = connected_ ? 0 : errno;
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    int connectError() const { return connectError_; }
    int fd() const { return fd_; }

    void send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    // Everything until the server closes (or the timeout). `reset` tells whether the
    // connection ended with an error rather than an orderly close.
    std::string readAll(bool* reset = nullptr) {
        std::string all;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                all.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (reset) *reset = n < 0;
            return all;
        }
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    int connectError_ = 0;
};

// `request` as a browser sends it to `port`: with that Host right after the request line
// (and the header block closed, when the request is a bare line).
inline std::string withHost(const std::string& request, std::uint16_t port) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const auto lineEnd = request.find("\r\n");
    if (lineEnd == std::string::npos) return request + "\r\n" + host + "\r\n";
    return request.substr(0, lineEnd + 2) + host + request.substr(lineEnd + 2);
}

inline std::string fetch(std::uint16_t port, const std::string& request) {
    Client client(port);
    if (!client.connected()) return "<no connection>";
    client.send(request);
    return client.readAll();
}

struct Response {
    std::string statusLine;
    std::string contentType;
    std::string contentLength;
    std::string body;
    bool empty = true;
};

inline Response parse(const std::string& raw) {
    Response r;
    if (raw.empty()) return r;
    r.empty = false;
    const auto end = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, end);
    r.body = end == std::string::npos ? std::string() : raw.substr(end + 4);
    std::size_t pos = 0;
    bool first = true;
    while (pos <= head.size()) {
        auto next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        const std::string line = head.substr(pos, next - pos);
        if (first)
            r.statusLine = line;
        else if (line.rfind("Content-Type: ", 0) == 0)
            r.contentType = line.substr(14);
        else if (line.rfind("Content-Length: ", 0) == 0)
            r.contentLength = line.substr(16);
        first = false;
        pos = next + 2;
    }
    return r;
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A temporary folder holding the served folder "web" and a file "outside.txt" beside it.
class FixtureFolder {
public:
    FixtureFolder() : base_(folder_.path()) {
        web_ = base_ / "web";
        std::filesystem::create_directories(web_);
        writeFile(base_ / "outside.txt", "outside secret");
    }
    FixtureFolder(const FixtureFolder&) = delete;
    FixtureFolder& operator=(const FixtureFolder&) = delete;

    const std::filesystem::path& base() const { return base_; }
    const std::filesystem::path& web() const { return web_; }
    void add(const std::string& relative, const std::string& bytes) { writeFile(web_ / relative, bytes); }

private:
    ::tonavirk::testing::TempFolder folder_{"tonavirk-server"};
    std::filesystem::path base_;
    std::filesystem::path web_;
};

// Runs the queue until `ports` holds `count` ports, for at most ten seconds.
inline bool waitForReady(ManualMainQueue& queue, const std::vector<std::uint16_t>& ports, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        queue.runPosted();
        if (ports.size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The kernel id of this process's thread with that name, if there is one.
inline std::optional<pid_t> threadNamed(const std::string& name) {
    std::optional<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string text;
        std::getline(comm, text);
        if (text == name) found = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    return found;
}

// Whether no thread of that name is left, within a long wait: a joined thread can still be
// listed in /proc/self/task for a moment.
inline bool threadGone(const std::string& name) {
    return eventually([&] { return !threadNamed(name); });
}

inline std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

}  // namespace tonavirk::testing
