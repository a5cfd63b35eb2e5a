// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace tonavirk::testing {

// A listening Unix socket at `path` handed to `owner` (another user, as root), as someone
// else could plant one in a folder every user may write: it counts the clients that reach
// it and keeps them, answering nothing, until it goes.
class PlantedSocket {
public:
    PlantedSocket(std::string path, uid_t owner) : path_(std::move(path)) {
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd_, 16) == 0 && ::lchown(path_.c_str(), owner, owner) == 0;
    }
    ~PlantedSocket() {
        for (int client : clients_) ::close(client);
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    PlantedSocket(const PlantedSocket&) = delete;
    PlantedSocket& operator=(const PlantedSocket&) = delete;

    bool ok() const { return ok_; }

    // Every client that connected so far, waiting or taken.
    std::size_t clients() {
        for (int client; (client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) clients_.push_back(client);
        return clients_.size();
    }

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
    std::vector<int> clients_;
};

}  // namespace tonavirk::testing
