// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "server/request.h"

namespace tonavirk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t wakeToken = 0;
constexpr std::uint64_t listenerToken = 1;
constexpr std::uint64_t firstConnectionToken = 16;

// Unread request bytes left behind are drained for at most this much before closing,
// so that closing does not reset the connection under the response.
constexpr std::size_t maxDrainBytes = 1 << 20;
// Few new connections per turn, so that responses already under way go out between
// them: with 64, a page file's p99 under 16 busy clients was twice as long.
constexpr std::size_t acceptsPerWake = 4;
// A file body goes out at most this much per turn, so that every connection (and a
// small page behind a big download) gets its turn of the loop.
// Smaller slices cost this thread more per byte (512 KiB: over twice as much): all of a
// slice that the client's window takes is sent at once, here, where from a larger one
// more waits in the socket for the client's acknowledgements to send.
constexpr std::size_t fileSliceBytes = 2 * 1024 * 1024;

bool isTransientAcceptError(int error) {
    switch (error) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENETUNREACH:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case EOPNOTSUPP:
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

bool isOutOfResources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

// Everything below runs on the "tonavirk.web" thread, except construction, start
// (before the thread exists) and stop.
struct WebServer::Impl {
    enum class Phase { Reading, Writing, Draining };

    struct Connection {
        int fd = -1;
        std::uint16_t port = 0;  // the local port the client reached
        Phase phase = Phase::Reading;
        bool watched = false;        // registered with epoll
        std::uint32_t watching = 0;  // the events asked for
        bool clientMaySend = false;  // request bytes may still be on their way
        http::Reply reply;
        std::size_t sent = 0;
        std::size_t drained = 0;
        Clock::time_point deadline;
        std::list<std::uint64_t>::iterator age;  // position in `byActivity`
    };

    Impl(std::shared_ptr<MainQueue> queue, Options opts) : mainQueue(std::move(queue)), options(std::move(opts)) {
        if (!options.openListener) options.openListener = &WebServer::openLoopbackListener;
    }

    ~Impl() { stop(); }

    // --- main thread ---

    void begin(const std::filesystem::path& root, std::function<void(std::uint16_t)> readyCallback,
               std::weak_ptr<WebServer> owner) {
        folder.emplace(root);
        ready = std::move(readyCallback);
        server = std::move(owner);
        epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (epollFd < 0 || wakeFd < 0) return;  // nothing can be served; stays silent
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = wakeToken;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
        try {
            thread = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread, no listener: like a failed fallback, silent.
        }
    }

    void stop() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
            }
            thread.join();
        }
        if (wakeFd >= 0) ::close(wakeFd);
        if (epollFd >= 0) ::close(epollFd);
        wakeFd = epollFd = -1;
    }

    // --- server thread ---

    void run() {
        ::pthread_setname_np(::pthread_self(), "tonavirk.web");
        // sendfile has no MSG_NOSIGNAL: a peer gone mid-file raises SIGPIPE at this
        // thread, where it stays blocked instead of ending the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        listen(options.preferredPort);

        std::array<epoll_event, 64> events;
        while (!stopping) {
            const int n = ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), nextTimeoutMs());
            if (n < 0 && errno != EINTR) break;
            for (int i = 0; i < n && !stopping; ++i) {
                const std::uint64_t token = events[i].data.u64;
                if (token == wakeToken) {
                    stopping = true;
                } else if (token == listenerToken) {
                    onListener(events[i].events);
                } else {
                    onConnection(token, events[i].events);
                }
            }
            expire();
        }

        while (!connections.empty()) close(connections.begin()->first);
        closeListener();
    }

    void listen(std::uint16_t port) {
        const int fd = options.openListener(port);
        if (fd < 0) {
            if (port != 0) listen(0);
            return;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = listenerToken;
        if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
            ::close(fd);
            if (port != 0) listen(0);
            return;
        }
        // Accepted connections inherit the cork: a response's last bytes wait for the
        // close, so they and the FIN leave in one segment instead of two.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        listenerFd = fd;
        askedPort = port;
        acceptPaused = false;
        listenerPort = 0;

        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
        const std::uint16_t actual = ntohs(address.sin_port);
        if (actual == 0) return;
        listenerPort = actual;
        mainQueue->post([owner = server, callback = ready, actual] {
            // A server that is gone no longer listens: its port means nothing.
            if (auto alive = owner.lock(); alive && callback) callback(actual);
        });
    }

    void closeListener() {
        if (listenerFd >= 0) ::close(listenerFd);  // also leaves the epoll set
        listenerFd = -1;
    }

    void listenerFailed() {
        const bool wasWildcard = askedPort == 0;
        closeListener();
        if (!wasWildcard) listen(0);
    }

    void onListener(std::uint32_t events) {
        if (events & (EPOLLERR | EPOLLHUP)) {
            listenerFailed();
            return;
        }
        for (std::size_t i = 0; i < acceptsPerWake; ++i) {
            const int fd = ::accept4(listenerFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                accepted(fd);
                continue;
            }
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            if (isTransientAcceptError(error)) continue;
            if (isOutOfResources(error)) {
                pauseAccepting();
                return;
            }
            listenerFailed();
            return;
        }
    }

    // Out of descriptors: the pending connection keeps the listener readable, so stop
    // watching it for a moment instead of spinning on accept.
    void pauseAccepting() {
        epoll_event event{};
        event.events = 0;
        event.data.u64 = listenerToken;
        ::epoll_ctl(epollFd, EPOLL_CTL_MOD, listenerFd, &event);
        acceptPaused = true;
        acceptResume = Clock::now() + options.acceptPause;
    }

    void resumeAccepting() {
        acceptPaused = false;
        if (listenerFd < 0) return;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = listenerToken;
        if (::epoll_ctl(epollFd, EPOLL_CTL_MOD, listenerFd, &event) != 0) listenerFailed();
    }

    void accepted(int fd) {
        if (connections.size() >= std::max<std::size_t>(options.maxConnections, 1)) {
            close(byActivity.front());
        }
        const std::uint64_t token = nextToken++;
        Connection& connection = connections[token];
        connection.fd = fd;
        // A connection accepted on a socket listening on one address has that address.
        connection.port = listenerPort;
        byActivity.push_back(token);
        connection.age = std::prev(byActivity.end());
        connection.deadline = Clock::now() + options.idleTimeout;
        // The request is usually there already: try before asking epoll.
        readRequest(token, connection);
    }

    void onConnection(std::uint64_t token, std::uint32_t events) {
        const auto found = connections.find(token);
        if (found == connections.end()) return;
        Connection& connection = found->second;
        switch (connection.phase) {
            case Phase::Reading:
                readRequest(token, connection);
                break;
            case Phase::Writing:
                if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) writeReply(token, connection);
                break;
            case Phase::Draining:
                drain(token, connection);
                break;
        }
    }

    void readRequest(std::uint64_t token, Connection& connection) {
        const ssize_t n = ::recv(connection.fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            watch(token, connection, EPOLLIN);
            return;
        }
        if (n <= 0) {
            close(token);
            return;
        }
        auto reply = folder->respond(std::string_view(buffer.data(), static_cast<std::size_t>(n)), connection.port);
        if (!reply) {
            close(token);
            return;
        }
        // A read that stops right after the blank line holds a whole request without a
        // body; anything else (a full buffer, a body, a cut request) may have more coming.
        const std::string_view request(buffer.data(), static_cast<std::size_t>(n));
        connection.clientMaySend = request.size() == buffer.size() || !request.ends_with("\r\n\r\n");
        connection.reply = std::move(*reply);
        connection.phase = Phase::Writing;
        touch(connection);
        writeReply(token, connection);
    }

    void writeReply(std::uint64_t token, Connection& connection) {
        http::Reply& reply = connection.reply;
        const std::size_t headSize = reply.head.size();
        const std::size_t heldSize = headSize + reply.body.size();
        // The head waits for the file's first bytes, so both leave in one segment.
        const int flags = MSG_NOSIGNAL | (reply.file.size() > 0 ? MSG_MORE : 0);
        while (connection.sent < heldSize) {
            iovec parts[2];
            int count = 0;
            if (connection.sent < headSize) {
                parts[count++] = {reply.head.data() + connection.sent, headSize - connection.sent};
                if (!reply.body.empty()) {
                    parts[count++] = {reply.body.data(), reply.body.size()};
                }
            } else {
                const std::size_t offset = connection.sent - headSize;
                parts[count++] = {reply.body.data() + offset, reply.body.size() - offset};
            }
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<std::size_t>(count);
            const ssize_t n = ::sendmsg(connection.fd, &message, flags);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    watch(token, connection, EPOLLOUT);
                    return;
                }
                close(token);  // the peer is gone
                return;
            }
            connection.sent += static_cast<std::size_t>(n);
            touch(connection);
        }
        const std::size_t total = heldSize + reply.file.size();
        if (connection.sent < total) {
            // One slice, then back to the loop: level-triggered EPOLLOUT brings this
            // connection round again after the others that are ready.
            auto offset = static_cast<off_t>(connection.sent - heldSize);
            const std::size_t slice = std::min(fileSliceBytes, total - connection.sent);
            const ssize_t n = ::sendfile(connection.fd, reply.file.fd(), &offset, slice);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                watch(token, connection, EPOLLOUT);
                return;
            }
            // An error, a gone peer, or a file cut short since its length was announced:
            // nothing more can be sent truthfully.
            if (n < 0 && errno == EPIPE) discardPipeSignal();
            if (n <= 0) {
                close(token);
                return;
            }
            connection.sent += static_cast<std::size_t>(n);
            touch(connection);
            if (connection.sent < total) {
                watch(token, connection, EPOLLOUT);
                return;
            }
        }
        finish(token, connection);
    }

    static void discardPipeSignal() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec now{0, 0};
        while (::sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }

    // All sent. Closing with unread input would reset the connection and could destroy
    // the response in flight, so when the client may still be sending, the connection
    // is half-closed and drained until the client closes (within the idle bound, counted
    // from the last byte sent, and at most maxDrainBytes).
    void finish(std::uint64_t token, Connection& connection) {
        if (!connection.clientMaySend) {
            close(token);
            return;
        }
        ::shutdown(connection.fd, SHUT_WR);
        connection.phase = Phase::Draining;
        connection.reply = {};
        drain(token, connection);
    }

    void drain(std::uint64_t token, Connection& connection) {
        for (;;) {
            const ssize_t n = ::recv(connection.fd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                connection.drained += static_cast<std::size_t>(n);
                if (connection.drained > maxDrainBytes) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                watch(token, connection, EPOLLIN);
                return;
            }
            break;
        }
        close(token);
    }

    void watch(std::uint64_t token, Connection& connection, std::uint32_t events) {
        if (connection.watched && connection.watching == events) return;
        epoll_event event{};
        event.events = events;
        event.data.u64 = token;
        const int op = connection.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (::epoll_ctl(epollFd, op, connection.fd, &event) != 0) {
            close(token);
            return;
        }
        connection.watched = true;
        connection.watching = events;
    }

    void touch(Connection& connection) {
        connection.deadline = Clock::now() + options.idleTimeout;
        byActivity.splice(byActivity.end(), byActivity, connection.age);
    }

    void close(std::uint64_t token) {
        const auto found = connections.find(token);
        if (found == connections.end()) return;
        ::close(found->second.fd);
        byActivity.erase(found->second.age);
        connections.erase(found);
    }

    // A response under way is never cut for a pause in the client's reading: only a
    // peer yet to send its request, or one being drained after its response, is timed.
    // Such a stalled reader is bounded by the connection cap instead.
    static bool timed(const Connection& connection) { return connection.phase != Phase::Writing; }

    // Closes timed connections that made no progress within the idle bound, and resumes
    // a paused listener. Deadlines of timed connections rise along `byActivity`.
    void expire() {
        const auto now = Clock::now();
        for (auto it = byActivity.begin(); it != byActivity.end();) {
            const std::uint64_t token = *it++;
            const Connection& connection = connections.at(token);
            if (!timed(connection)) continue;
            if (connection.deadline > now) break;
            close(token);
        }
        if (acceptPaused && acceptResume <= now) resumeAccepting();
    }

    int nextTimeoutMs() const {
        std::optional<Clock::time_point> next;
        for (const std::uint64_t token : byActivity) {
            const Connection& connection = connections.at(token);
            if (!timed(connection)) continue;
            next = connection.deadline;
            break;
        }
        if (acceptPaused && (!next || acceptResume < *next)) next = acceptResume;
        if (!next) return -1;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
    }

    std::shared_ptr<MainQueue> mainQueue;
    Options options;
    std::optional<http::ServedFolder> folder;
    std::function<void(std::uint16_t)> ready;
    std::weak_ptr<WebServer> server;
    bool started = false;

    int epollFd = -1;
    int wakeFd = -1;
    std::thread thread;

    // Owned by the server thread once it runs.
    bool stopping = false;
    int listenerFd = -1;
    std::uint16_t askedPort = 0;
    std::uint16_t listenerPort = 0;  // the port the listener is bound to
    bool acceptPaused = false;
    Clock::time_point acceptResume;
    std::uint64_t nextToken = firstConnectionToken;
    std::unordered_map<std::uint64_t, Connection> connections;
    std::list<std::uint64_t> byActivity;  // least recently active first
    std::array<char, http::maxRequestBytes> buffer{};
};

std::shared_ptr<WebServer> WebServer::create(std::shared_ptr<MainQueue> mainQueue) {
    return create(std::move(mainQueue), Options{});
}

std::shared_ptr<WebServer> WebServer::create(std::shared_ptr<MainQueue> mainQueue, Options options) {
    return std::shared_ptr<WebServer>(new WebServer(std::move(mainQueue), std::move(options)));
}

WebServer::WebServer(std::shared_ptr<MainQueue> mainQueue, Options options)
    : impl_(std::make_unique<Impl>(std::move(mainQueue), std::move(options))) {}

WebServer::~WebServer() = default;

void WebServer::start(const std::filesystem::path& root, std::function<void(std::uint16_t)> ready) {
    if (impl_->started) return;
    impl_->started = true;
    impl_->begin(root, std::move(ready), weak_from_this());
}

int WebServer::openLoopbackListener(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string WebServer::mimeType(const std::string& extension) {
    return std::string(http::mimeType(extension));
}

}  // namespace tonavirk
