// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <arpa/inet.h>
#include <lo/lo_lowlevel.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tonavirk::testing {

// One OSC message as received: its address and its arguments' type tags and values.
struct OscReceived {
    std::string address;
    std::string types;
    std::vector<double> values;  // the float arguments
};

// A UDP socket on a loopback port the system picks, decoding OSC messages with liblo.
class UdpReceiver {
public:
    explicit UdpReceiver(int family = AF_INET, int bufferBytes = 0) : family_(family) {
        fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (bufferBytes > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        if (family == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    ~UdpReceiver() { close(); }

    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    std::uint16_t port() const { return port_; }
    std::string target() const { return (family_ == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }
    // Nothing listens on the port any more: datagrams to it are refused.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // The next message, or nothing after `timeoutMs` without one (or when it is not OSC).
    std::optional<OscReceived> receive(int timeoutMs = 10000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
        char buffer[2048];
        const ssize_t size = recv(fd_, buffer, sizeof buffer, 0);
        if (size <= 0) return std::nullopt;
        int status = 0;
        lo_message message = lo_message_deserialise(buffer, static_cast<size_t>(size), &status);
        if (!message) return std::nullopt;
        OscReceived received{lo_get_path(buffer, size), lo_message_get_types(message), {}};
        lo_arg** args = lo_message_get_argv(message);
        for (std::size_t i = 0; i < received.types.size(); ++i) {
            if (received.types[i] == 'f') received.values.push_back(args[i]->f);
        }
        lo_message_free(message);
        return received;
    }

private:
    int family_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tonavirk::testing
