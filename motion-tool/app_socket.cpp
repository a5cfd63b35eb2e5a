// SPDX-License-Identifier: GPL-3.0-or-later
#include "motion-tool/app_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include "motion/stream_format.h"

namespace tonavirk::motiontool {

// Checks run in order (absolute, length, control characters, then components), so the first
// problem found is the one reported. The walk takes each text between slashes from index 1:
// "/run/a/s" gives "run", "a" and "s". Empty parts from "//" or a trailing slash are allowed. The
// loop runs while start <= size, so a trailing slash still yields one last empty part.
std::optional<std::string> socketPathProblem(std::string_view path) {
    if (path.empty() || path.front() != '/') return "the socket path is not absolute";
    if (path.size() > motion::kMaxSocketPathBytes) return "the socket path is longer than 103 bytes";
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7F) return "the socket path holds a control character";
    }
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part == "." || part == "..") return "the socket path holds a \".\" or \"..\" component";
        start = end + 1;
    }
    return std::nullopt;
}

// from_chars into an unsigned type takes no sign or blank, so "-1", "+5" and " 5" all fail, as
// does trailing text like "5x". Values from the largest uid_t upward are refused, which also
// covers numbers too big for uid_t.
std::optional<uid_t> invokingUid(const char* pkexecUid, uid_t realUid) {
    if (!pkexecUid) return realUid;
    std::string_view text(pkexecUid);
    unsigned long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value >= static_cast<unsigned long>(static_cast<uid_t>(-1))) return std::nullopt;
    return static_cast<uid_t>(value);
}

int connectToAppSocket(const std::string& path, uid_t owner, std::string& problem) {
    if (auto p = socketPathProblem(path)) {
        problem = *p;
        return -1;
    }
    // The file itself, never what a link names; connecting through this descriptor's
    // /proc entry reaches exactly the socket checked here, whatever the path says later.
    int file = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) {
        problem = "the socket cannot be found: " + std::string(std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (::fstat(file, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        ::close(file);
        problem = "the socket path does not name a socket";
        return -1;
    }
    if (st.st_uid != owner) {
        ::close(file);
        problem = "the socket belongs to another user";
        return -1;
    }
    // Because the socket is non-blocking, connect does not wait. Any refusal, a full backlog
    // included, ends in -1.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ::close(file);
        problem = "no socket could be made";
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name "/proc/self/fd/N" stays far shorter than sun_path.
    std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d", file);
    int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(file);
    if (connected != 0) {
        ::close(fd);
        problem = "the connection failed: " + std::string(std::strerror(errno));
        return -1;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    // SO_PEERCRED reports the listening process's credentials. The socket file's owner was checked
    // above, and this checks who actually serves it.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != owner) {
        ::close(fd);
        problem = "the socket is served by another user";
        return -1;
    }
    return fd;
}

}  // namespace tonavirk::motiontool
