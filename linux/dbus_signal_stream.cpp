// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/dbus_signal_stream.h"

#include <gio/gio.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tonavirk {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryAfter = 10s;
constexpr int kHandshakeMs = 5000;
constexpr std::size_t kReadChunk = 64 * 1024;
// A socket holding a few hundred messages is full (each is its own buffer there), and a bus
// that finds it full holds the rest back and hands them over late: at 5,000 signals a second,
// 50 ms pauses left strengths over a second old. So rounds stay at about this many messages.
constexpr double kRoundMessages = 64;
constexpr auto kShortestPause = 5ms;

// Waits for `fd` to have `events`, or the stop; false on the stop, an error or the time-out.
bool waitFor(int fd, short events, int wake, int timeoutMs) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    for (;;) {
        const int n = poll(fds, 2, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 && !fds[1].revents && (fds[0].revents & events);
    }
}

bool writeAll(int fd, const void* data, std::size_t size, int wake) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, wake, kHandshakeMs)) return false;
            continue;
        }
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One line of the authentication exchange, without its CR LF.
bool readLine(int fd, int wake, std::string& line) {
    line.clear();
    while (line.size() < 512) {
        char ch;
        const ssize_t n = recv(fd, &ch, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLIN, wake, kHandshakeMs)) return false;
            continue;
        }
        if (n <= 0) return false;
        if (ch == '\n' && !line.empty() && line.back() == '\r') {
            line.pop_back();
            return true;
        }
        line.push_back(ch);
    }
    return false;
}

// Serialises a call to the bus itself; GDBus writes the few messages we send.
bool sendToBus(int fd, int wake, const char* method, GVariant* parameters, guint32 serial) {
    GDBusMessage* message =
        g_dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method);
    if (parameters) g_dbus_message_set_body(message, parameters);
    g_dbus_message_set_serial(message, serial);
    gsize size = 0;
    guchar* blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    g_object_unref(message);
    const bool sent = blob && writeAll(fd, blob, size, wake);
    g_free(blob);
    return sent;
}

}  // namespace

DBusSignalStream::DBusSignalStream(std::string address, std::vector<std::string> rules, Handler handler,
                                   std::chrono::milliseconds batch)
    : address_(std::move(address)),
      rules_(std::move(rules)),
      handler_(std::move(handler)),
      batch_(batch),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ >= 0 && !address_.empty()) thread_ = std::thread([this] { run(); });
}

DBusSignalStream::~DBusSignalStream() {
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) close(wake_);
}

bool DBusSignalStream::pause(std::chrono::milliseconds time) {
    pollfd fd{wake_, POLLIN, 0};
    for (;;) {
        const int n = poll(&fd, 1, static_cast<int>(time.count()));
        if (n < 0 && errno == EINTR) continue;
        return n == 0;
    }
}

void DBusSignalStream::run() {
    do {
        if (!connectAndListen()) return;
    } while (pause(kRetryAfter));
}

// False once stopping; true when the connection failed or ended and may be made again.
bool DBusSignalStream::connectAndListen() {
    GIOStream* stream = g_dbus_address_get_stream_sync(address_.c_str(), nullptr, nullptr, nullptr);
    if (!stream) return true;
    int fd = -1;
    if (G_IS_SOCKET_CONNECTION(stream))
        fd = g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream)));

    // The bus knows us by our uid (EXTERNAL), sent as the hex of its decimal digits.
    char uid[32];
    std::snprintf(uid, sizeof uid, "%u", static_cast<unsigned>(getuid()));
    std::string auth("\0AUTH EXTERNAL ", 15);
    for (const char* p = uid; *p; ++p) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(*p));
        auth += hex;
    }
    auth += "\r\n";
    std::string line;
    bool ready = fd >= 0 && writeAll(fd, auth.data(), auth.size(), wake_) && readLine(fd, wake_, line) &&
                 line.rfind("OK ", 0) == 0 && writeAll(fd, "BEGIN\r\n", 7, wake_);
    // Hello and the rules go out at once; the bus handles them in order, and a rule it
    // refused would only mean fewer signals.
    guint32 serial = 1;
    ready = ready && sendToBus(fd, wake_, "Hello", nullptr, serial++);
    for (const auto& rule : rules_) {
        ready = ready && sendToBus(fd, wake_, "AddMatch", g_variant_new("(s)", rule.c_str()), serial++);
    }
    if (ready) readUntilClosed(fd);
    g_io_stream_close(stream, nullptr, nullptr);
    g_object_unref(stream);
    return pause(0ms);
}

void DBusSignalStream::readUntilClosed(int fd) {
    std::vector<std::uint8_t> buffer(kReadChunk);
    std::size_t filled = 0;
    auto lastRound = std::chrono::steady_clock::now();
    for (;;) {
        if (!waitFor(fd, POLLIN, wake_, -1)) return;
        std::size_t messages = 0;
        // Everything that has come, then a pause so that the next read takes a batch.
        for (;;) {
            if (buffer.size() - filled < kReadChunk / 4) buffer.resize(buffer.size() * 2);
            const ssize_t n = recv(fd, buffer.data() + filled, buffer.size() - filled, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) break;
            if (n <= 0) return;
            filled += static_cast<std::size_t>(n);

            std::size_t used = 0;
            for (;;) {
                const std::span<const std::uint8_t> rest(buffer.data() + used, filled - used);
                const auto length = dbus_wire::messageLength(rest);
                if (!length) return;  // the framing is lost: start again on a new connection
                if (*length == 0 || *length > rest.size()) {
                    if (*length > buffer.size()) buffer.resize(*length + kReadChunk);
                    break;
                }
                const auto header = dbus_wire::parseHeader(rest.first(*length));
                if (header && header->type == dbus_wire::Type::signal && header->destination.empty() &&
                    !header->sender.empty()) {
                    handler_(*header);
                }
                used += *length;
                ++messages;
            }
            std::memmove(buffer.data(), buffer.data() + used, filled - used);
            filled -= used;
            // A burst's buffer is not kept once it has been read.
            if (filled < kReadChunk && buffer.size() > 4 * kReadChunk) {
                buffer.resize(kReadChunk);
                buffer.shrink_to_fit();
            }
        }
        const auto now = std::chrono::steady_clock::now();
        const double perSecond = static_cast<double>(messages) / std::chrono::duration<double>(now - lastRound).count();
        lastRound = now;
        auto wait = batch_;
        if (perSecond * std::chrono::duration<double>(batch_).count() > kRoundMessages) {
            wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::duration<double>(kRoundMessages / perSecond)),
                            std::chrono::milliseconds(kShortestPause));
        }
        if (!pause(wait)) return;
    }
}

}  // namespace tonavirk
