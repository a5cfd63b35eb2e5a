// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/osc_out.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <lo/lo_lowlevel.h>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace tonavirk {

namespace {

// One connected, non-blocking UDP socket to the target's first address, IPv4 before
// IPv6 (so "localhost" reaches a receiver bound to 127.0.0.1); its descriptor, or why not.
Result<int> connectTo(const OscTarget& target) {
    // ai_family is left unspecified, so the lookup returns both IPv4 and IPv6 entries.
    // AI_NUMERICSERV takes the port as digits without a service-name lookup.
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(target.port);
    const int status = getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found);
    if (status != 0) return fail("cannot find the OSC host '" + target.host + "': " + gai_strerror(status));
    int fd = -1;
    // Each failed socket or connect appends its errno text, so the final message carries the
    // reason of every attempt.
    std::string error = "cannot reach the OSC target '" + formatOscTarget(target) + "'";
    // The outer loop over families makes the IPv4 preference: every IPv4 entry is tried before any
    // IPv6 one, whatever order getaddrinfo returned. The `fd < 0` test stops at the first success
    // and also skips the IPv6 pass once IPv4 worked.
    for (int family : {AF_INET, AF_INET6}) {
        for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
            if (a->ai_family != family) continue;
            fd = socket(a->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                error += std::string(": ") + std::strerror(errno);
            } else if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
                error += std::string(": ") + std::strerror(errno);
                close(fd);
                fd = -1;
            }
        }
    }
    freeaddrinfo(found);
    if (fd < 0) return fail(error);
    return fd;
}

}  // namespace

Result<std::shared_ptr<OscOut>> OscOut::open(const std::vector<OscTarget>& targets, Warn warn) {
    // The constructor is private, hence new rather than make_shared.
    std::shared_ptr<OscOut> out(new OscOut(std::move(warn)));
    for (const auto& target : targets) {
        const auto fd = connectTo(target);
        if (!fd) return fail(fd.error());  // the ones opened so far close with `out`
        auto socket = std::make_unique<Socket>();
        socket->name = formatOscTarget(target);
        socket->fd = *fd;
        out->sockets_.push_back(std::move(socket));
    }
    return out;
}

OscOut::~OscOut() {
    for (const auto& socket : sockets_) close(socket->fd);
}

void OscOut::send(const std::string& channelId, double value) {
    // The same checks are repeated in sendToAddress; here they also spare building the address
    // string.
    if (!std::isfinite(value) || sockets_.empty()) return;
    sendToAddress(oscAddress(channelId), value);
}

void OscOut::sendToAddress(const std::string& address, double value) {
    if (!std::isfinite(value) || sockets_.empty()) return;
    lo_message message = lo_message_new();
    if (!message) {
        // When no message can be built, the datagram counts as dropped once per target, as a
        // per-socket failure would count it.
        dropped_.fetch_add(sockets_.size(), std::memory_order_relaxed);
        return;
    }
    lo_message_add_float(message, static_cast<float>(value));
    std::size_t size = 0;
    // The message is serialised once and the same bytes go to every target. The buffer belongs to
    // this function and is released with std::free after the loop.
    void* data = lo_message_serialise(message, address.c_str(), nullptr, &size);
    lo_message_free(message);
    if (!data) {
        dropped_.fetch_add(sockets_.size(), std::memory_order_relaxed);
        return;
    }
    for (const auto& socket : sockets_) sendOn(*socket, data, size);
    std::free(data);
}

void OscOut::sendOn(Socket& socket, const void* data, std::size_t size) {
    // A refusal of an earlier datagram (ICMP port unreachable) surfaces on this send,
    // which did not go: it is tried once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // MSG_DONTWAIT keeps this call from waiting on a full socket buffer. MSG_NOSIGNAL keeps a
        // failing send from raising SIGPIPE.
        if (::send(socket.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            sent_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // An interrupted send uses up one of the two attempts.
        if (errno == EINTR) continue;
        // Any error other than a refusal, including EAGAIN on a full buffer, drops the datagram
        // without a second try.
        if (errno != ECONNREFUSED) break;
        // exchange lets only the first refusal on a socket warn, even when several threads hit it
        // at once. The flag is never reset.
        if (!socket.refused.exchange(true) && warn_) {
            warn_("OSC target " + socket.name + " refuses the messages (nothing listens there?); still sending to it");
        }
    }
    // This is reached after a non-refusal error or after both attempts failed.
    dropped_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tonavirk
