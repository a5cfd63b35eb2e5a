// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/request.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tonavirk::http {

namespace {

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length in bytes of the first UTF-8 sequence of a valid UTF-8 text.
std::size_t firstCharacterLength(std::string_view text) {
    if (text.empty()) return 0;
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return n <= text.size() ? n : text.size();
}

std::optional<std::string> realPathOf(const char* path) {
    char* resolved = ::realpath(path, nullptr);
    if (!resolved) return std::nullopt;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// The path the kernel actually opened for `fd`; nothing without /proc (then the
// caller refuses the file rather than trust a second lookup by name).
std::optional<std::string> openedPath(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink(link, buffer, PATH_MAX);
    if (n > 0 && n < PATH_MAX) return std::string(buffer, static_cast<std::size_t>(n));
    return std::nullopt;
}

}  // namespace

std::string_view mimeType(std::string_view extension) {
    struct Entry {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Entry table[] = {
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},
        {"wav", "audio/wav"},
    };
    std::string lower(extension);
    for (char& c : lower) c = lowerAscii(c);
    for (const auto& entry : table) {
        if (entry.extension == lower) return entry.type;
    }
    return "application/octet-stream";
}

std::string_view extensionOf(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

std::string headerBlock(std::string_view status, std::string_view type, std::size_t contentLength) {
    std::string head;
    head.reserve(96 + status.size() + type.size());
    head.append("HTTP/1.1 ").append(status).append("\r\n");
    head.append("Content-Type: ").append(type).append("\r\n");
    head.append("Content-Length: ").append(std::to_string(contentLength)).append("\r\n");
    head.append("Cache-Control: no-cache\r\n");
    head.append("Connection: close\r\n");
    head.append("\r\n");
    return head;
}

bool isValidUtf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0;  // no overlong forms
            else if (c == 0xED)
                high = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        if (n - i < length) return false;
        if (s[i + 1] < low || s[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    if (!isValidUtf8(out)) return std::nullopt;
    return out;
}

std::string standardizePath(std::string_view absolutePath) {
    if (!absolutePath.empty() && absolutePath.front() == '/') absolutePath.remove_prefix(1);
    std::vector<std::string_view> kept;
    std::size_t pos = 0;
    for (;;) {
        auto next = absolutePath.find('/', pos);
        const bool last = next == std::string_view::npos;
        if (last) next = absolutePath.size();
        const std::string_view segment = absolutePath.substr(pos, next - pos);
        if (segment == "." || segment == "..") {
            if (segment == ".." && !kept.empty()) kept.pop_back();
            if (last) kept.emplace_back();  // "/a/b/.." names the folder "/a/"
        } else {
            kept.push_back(segment);  // empty segments count as segments
        }
        if (last) break;
        pos = next + 1;
    }
    std::string out;
    for (const auto& segment : kept) out.append("/").append(segment);
    return out.empty() ? "/" : out;
}

std::string standardizeRoot(const std::filesystem::path& root) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(root, error);
    if (error) absolute = root;
    const std::string text = absolute.string();
    std::string standard = standardizePath(text.empty() || text[0] != '/' ? "/" + text : text);
    while (standard.size() > 1 && standard.back() == '/') standard.pop_back();
    return standard;
}

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

std::string_view trimWhitespace(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool isOwnAuthority(std::string_view value, std::uint16_t port) {
    const auto colon = value.rfind(':');
    const std::string_view host = colon == std::string_view::npos ? value : value.substr(0, colon);
    if (!equalsIgnoringCase(host, "127.0.0.1") && !equalsIgnoringCase(host, "localhost")) return false;
    if (colon == std::string_view::npos) return port == 80;  // the scheme's own port goes unwritten
    return value.substr(colon + 1) == std::to_string(port);
}

}  // namespace

bool namesOwnHost(std::string_view firstRead, std::uint16_t port) {
    const auto headEnd = firstRead.find("\r\n\r\n");
    // Without the blank line the read stopped inside the headers: a Host may be cut short
    // or still to come, so none seen here can be trusted.
    if (headEnd == std::string_view::npos) return false;
    const std::string_view head = firstRead.substr(0, headEnd + 2);
    const auto lineEnd = head.find("\r\n");
    std::optional<std::string_view> host;
    for (std::size_t pos = lineEnd + 2; pos < head.size();) {
        const auto next = head.find("\r\n", pos);
        const std::string_view line = head.substr(pos, next - pos);
        pos = next + 2;
        if (line.empty()) continue;
        // A folded line continues the header before it: no Host may be folded.
        if (line.front() == ' ' || line.front() == '\t') {
            if (host) return false;
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !equalsIgnoringCase(line.substr(0, colon), "host")) continue;
        if (host) return false;  // two Hosts: which one would a proxy have used?
        host = trimWhitespace(line.substr(colon + 1));
    }
    return host && isOwnAuthority(*host, port);
}

Target resolveTarget(std::string_view root, std::string_view firstRead) {
    if (firstRead.empty() || !isValidUtf8(firstRead)) return {Target::Kind::Close, {}};

    const auto lineEnd = firstRead.find("\r\n");
    const std::string_view line = firstRead.substr(0, lineEnd);

    std::string_view target = "/";
    const auto firstSpace = line.find(' ');
    if (firstSpace != std::string_view::npos) {
        const auto secondSpace = line.find(' ', firstSpace + 1);
        target = line.substr(firstSpace + 1, secondSpace == std::string_view::npos ? std::string_view::npos
                                                                                   : secondSpace - firstSpace - 1);
    }
    target = target.substr(0, target.find_first_of("?#"));

    std::string path = percentDecode(target).value_or(std::string(target));
    // A NUL would cut the name short at the system call and open another file.
    if (path.find('\0') != std::string::npos) return {Target::Kind::NotFound, {}};
    if (!path.empty() && path.back() == '/') path.append("index.html");

    const std::string_view relative = std::string_view(path).substr(firstCharacterLength(path));
    std::string joined(root);
    if (!relative.starts_with('/')) joined.push_back('/');  // joined, not doubled
    joined.append(relative);
    std::string file = standardizePath(joined);

    const std::string prefix = std::string(root) + "/";
    if (file.compare(0, prefix.size(), prefix) != 0 || file.size() <= prefix.size()) {
        return {Target::Kind::NotFound, {}};
    }
    return {Target::Kind::File, std::move(file)};
}

FileBody::Descriptor::~Descriptor() {
    ::close(fd);
}

std::string Reply::bytes() const {
    std::string all = head;
    all.append(body.view());
    std::string rest(file.size(), '\0');
    std::size_t filled = 0;
    while (filled < rest.size()) {
        const ssize_t n = ::pread(file.fd(), rest.data() + filled, rest.size() - filled, static_cast<off_t>(filled));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    rest.resize(filled);
    return all + rest;
}

ServedFolder::ServedFolder(const std::filesystem::path& root, std::chrono::milliseconds recheck)
    : root_(standardizeRoot(root)), recheck_(recheck) {}

ServedFolder::~ServedFolder() {
    dropCache();
    if (rootFd_ >= 0) ::close(rootFd_);
}

bool ServedFolder::resolveRoot() {
    // The folder may be replaced while we serve it (a rebuild, an update): what stands
    // at its path now is served, not the one opened earlier. Looking costs three
    // system calls, so a folder that was there is trusted for a while.
    const auto now = std::chrono::steady_clock::now();
    if (rootFd_ >= 0 && now - checked_ < recheck_) return true;
    checked_ = now;
    struct stat current {};
    if (::stat(root_.c_str(), &current) != 0) {
        // Gone: nothing of the old folder is served in the meantime, and every request
        // looks again until one stands there.
        dropCache();
        if (rootFd_ >= 0) ::close(rootFd_);
        rootFd_ = -1;
        return false;
    }
    if (rootFd_ >= 0) {
        struct stat held {};
        if (::fstat(rootFd_, &held) == 0 && held.st_dev == current.st_dev && held.st_ino == current.st_ino) {
            return true;
        }
        dropCache();
        ::close(rootFd_);
        rootFd_ = -1;
    }
    auto real = realPathOf(root_.c_str());
    if (!real) return false;
    rootFd_ = ::open(real->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd_ < 0) return false;
    realRoot_ = std::move(*real);
    return true;
}

// Opens `path` only if what it names, links followed, lies inside the real root.
int ServedFolder::openConfined(const std::string& path) {
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;  // a FIFO must not stall us
    if (!resolveRoot()) return -1;

    if (beneathWorks_) {
        // One lookup that the kernel keeps beneath the folder; only absolute links
        // (which it refuses outright) need the slower check below.
        open_how how{};
        how.flags = flags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const std::string relative = path.substr(root_.size() + 1);
        const int fd = static_cast<int>(::syscall(SYS_openat2, rootFd_, relative.c_str(), &how, sizeof how));
        if (fd >= 0) return fd;
        if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
            beneathWorks_ = false;
        } else if (errno != EXDEV) {
            return -1;
        }
    }

    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return -1;
    const auto opened = openedPath(fd);
    const std::string prefix = realRoot_ == "/" ? realRoot_ : realRoot_ + "/";
    if (!opened || opened->compare(0, prefix.size(), prefix) != 0 || opened->size() <= prefix.size()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// inotify queues an event within the call that changed a file, so one that changed
// before the request came is always seen here.
bool ServedFolder::cacheFresh() {
    if (watchFd_ < 0) return false;
    alignas(inotify_event) char events[4096];
    ssize_t n = 0;
    do {
        n = ::read(watchFd_, events, sizeof events);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return true;
    dropCache();
    return false;
}

void ServedFolder::dropCache() {
    cache_.clear();
    cachedBytes_ = 0;
    cachedFiles_ = 0;
    if (watchFd_ >= 0) ::close(watchFd_);  // its watches go with it
    watchFd_ = -1;
}

// Watches the opened file itself (a write through another name is seen too) and every
// folder from the root down to it (a rename or removal of any of them is seen). Only a
// path without links is watched: a link's target folder would go unwatched.
bool ServedFolder::watchForCache(int fd, const std::string& path) {
    const std::string real = realRoot_ + path.substr(root_.size());
    const auto opened = openedPath(fd);
    if (!opened || *opened != real) return false;
    if (watchFd_ < 0) watchFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watchFd_ < 0) return false;
    constexpr std::uint32_t changes = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::inotify_add_watch(watchFd_, self, changes) < 0) return false;
    std::string folder = real.substr(0, real.rfind('/'));
    for (;;) {
        if (folder.empty()) folder = "/";
        if (::inotify_add_watch(watchFd_, folder.c_str(), changes | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) return false;
        if (folder.size() <= realRoot_.size()) break;
        folder.resize(folder.rfind('/'));
    }
    // Watched from here on; the path must still name this file, through no link.
    struct stat held {};
    struct stat named {};
    const auto now = realPathOf(real.c_str());
    return now && *now == real && ::fstat(fd, &held) == 0 && ::stat(real.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void ServedFolder::remember(const std::string& path, const Reply& reply) {
    // Any event since the watches were set up may have changed what was read.
    if (!cacheFresh()) return;
    cachedBytes_ += reply.body.size() + reply.head.size();
    if (reply.file.fd() >= 0) ++cachedFiles_;
    cache_[path] = Cached{reply.head, reply.body, reply.file};
}

std::optional<Reply> ServedFolder::fileReply(const std::string& path) {
    if (path.size() <= root_.size() + 1 || path.compare(0, root_.size(), root_) != 0) return std::nullopt;
    if (!resolveRoot()) return std::nullopt;
    if (cacheFresh()) {
        if (const auto found = cache_.find(path); found != cache_.end()) {
            Reply reply;
            reply.head = found->second.head;
            reply.body = found->second.body;
            reply.file = found->second.file;
            return reply;
        }
    }
    FileBody file(openConfined(path), 0);
    if (file.fd() < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

    // The size at fstat is the length announced; a file that shrinks meanwhile is cut
    // short (the connection closes early), one that grows is sent up to that length.
    const auto size = static_cast<std::size_t>(info.st_size);
    Reply reply;
    if (size > maxHeldBodyBytes) {
        const bool watched = cachedFiles_ < maxCachedFiles && watchForCache(file.fd(), path);
        reply.file = file.sized(size);
        reply.head = headerBlock(statusOk, mimeType(extensionOf(path)), reply.bodySize());
        if (watched) remember(path, reply);
        return reply;
    }
    // Watched before it is read, so that a change while reading is seen.
    const bool watched = cachedBytes_ + size < maxCachedBytes && watchForCache(file.fd(), path);
    Bytes body(size);
    std::size_t filled = 0;
    while (filled < body.size()) {
        const ssize_t n = ::read(file.fd(), body.data() + filled, body.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    body.shrink(filled);
    reply.body = std::move(body);
    reply.head = headerBlock(statusOk, mimeType(extensionOf(path)), reply.bodySize());
    if (watched && filled == size) remember(path, reply);
    return reply;
}

std::optional<Reply> ServedFolder::respond(std::string_view firstRead, std::uint16_t port) {
    Target target = resolveTarget(root_, firstRead);
    if (target.kind == Target::Kind::Close) return std::nullopt;
    if (!namesOwnHost(firstRead, port)) {
        Reply reply;
        reply.head = headerBlock(statusMisdirected, "text/plain", misdirectedBody.size());
        reply.body = Bytes(misdirectedBody);
        return reply;
    }
    if (target.kind == Target::Kind::File) {
        if (auto reply = fileReply(target.path)) return reply;
    }
    Reply reply;
    reply.head = headerBlock(statusNotFound, "text/plain", notFoundBody.size());
    reply.body = Bytes(notFoundBody);
    return reply;
}

}  // namespace tonavirk::http
