// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Request handling of the web server without any socket: the bytes of a
// connection's first read go in, the bytes to send (or nothing) come out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tonavirk::http {

inline constexpr std::size_t maxRequestBytes = 65536;

inline constexpr std::string_view statusOk = "200 OK";
inline constexpr std::string_view statusNotFound = "404 Not Found";
inline constexpr std::string_view notFoundBody = "Not found";
// For a request that does not name this server as its Host (a page of another site
// reaching the loopback port through its own name, as DNS rebinding does).
inline constexpr std::string_view statusMisdirected = "421 Misdirected Request";
inline constexpr std::string_view misdirectedBody = "Misdirected request";

// Content type for a file extension (without the dot); case-insensitive.
std::string_view mimeType(std::string_view extension);

// The text after the last dot of the last path component, empty when there is none.
std::string_view extensionOf(std::string_view path);

// The complete header block, ending with the empty line.
std::string headerBlock(std::string_view status, std::string_view type, std::size_t contentLength);

bool isValidUtf8(std::string_view bytes);

// Each "%XY" becomes that byte. Empty when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

// Textual standardisation of an absolute path: "." segments dropped, each ".." removes
// the segment before it (an empty one included). Always starts with "/".
std::string standardizePath(std::string_view absolutePath);

// `root` made absolute and standardised, without a trailing "/" (except "/" itself).
std::string standardizeRoot(const std::filesystem::path& root);

// Whether the header block of a first read holds exactly one Host header and it names
// this server: "127.0.0.1:<port>" or "localhost:<port>" (any case; without ":<port>" only
// when the port is 80). Headers cut off by the end of the read do not count.
bool namesOwnHost(std::string_view firstRead, std::uint16_t port);

// What a first read asks for.
struct Target {
    enum class Kind { Close, NotFound, File };
    Kind kind = Kind::Close;
    std::string path;  // the standardised file path, for Kind::File
};

// `root` must already be standardised. Never touches the file system.
Target resolveTarget(std::string_view root, std::string_view firstRead);

// A body buffer that is not zero-filled before the file is read into it. Copies share
// the bytes (a cached file goes out to many connections at once): fill before copying.
class Bytes {
public:
    Bytes() = default;
    explicit Bytes(std::size_t size) : data_(new char[size]), size_(size) {}
    explicit Bytes(std::string_view text) : Bytes(text.size()) { text.copy(data_.get(), size_); }

    char* data() { return data_.get(); }
    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void shrink(std::size_t size) { size_ = size < size_ ? size : size_; }
    std::string_view view() const { return {data_.get(), size_}; }

private:
    std::shared_ptr<char[]> data_;
    std::size_t size_ = 0;
};

// An open file whose bytes follow the head, sent by the kernel in slices and never
// held in memory. `size` is the length announced in the head. Copies share the file,
// which is closed with the last of them (sendfile reads at each one's own offset).
class FileBody {
public:
    FileBody() = default;
    FileBody(int fd, std::size_t size) : fd_(fd >= 0 ? std::make_shared<Descriptor>(fd) : nullptr), size_(size) {}

    int fd() const { return fd_ ? fd_->fd : -1; }
    std::size_t size() const { return size_; }
    void reset() {
        fd_.reset();
        size_ = 0;
    }
    // The same file, announced with `size`.
    FileBody sized(std::size_t size) const {
        FileBody copy = *this;
        copy.size_ = size;
        return copy;
    }

private:
    struct Descriptor {
        explicit Descriptor(int f) : fd(f) {}
        ~Descriptor();
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        int fd;
    };
    std::shared_ptr<Descriptor> fd_;
    std::size_t size_ = 0;
};

// A response: the header block, then the body held in memory, then the file's bytes
// (a reply has one body or the other).
struct Reply {
    std::string head;
    Bytes body;
    FileBody file;

    std::size_t bodySize() const { return body.size() + file.size(); }
    // Everything as sent, the file read back in full: for tests and the fuzzer.
    std::string bytes() const;
};

// Files up to this size are read into the reply; larger ones are sent from the file.
inline constexpr std::size_t maxHeldBodyBytes = 64 * 1024;
// Held files are kept for the next request up to this much in all, and up to this many
// larger ones open.
inline constexpr std::size_t maxCachedBytes = 8 * 1024 * 1024;
inline constexpr std::size_t maxCachedFiles = 32;

// A served folder: turns first reads into complete responses.
//
// Symbolic links are followed only while the file actually opened lies inside the
// real path of the folder; anything resolving outside it is answered 404.
//
// Files reached without any link are kept (held ones' bytes, larger ones open) and served again without a lookup while
// inotify reports no change to them or to a folder on their path: any change, or a
// change of the folder that stands at the root's path, drops them all.
class ServedFolder {
public:
    // What stands at the folder's path is looked at again at most once per `recheck`.
    explicit ServedFolder(const std::filesystem::path& root,
                          std::chrono::milliseconds recheck = std::chrono::seconds(1));
    ~ServedFolder();
    ServedFolder(const ServedFolder&) = delete;
    ServedFolder& operator=(const ServedFolder&) = delete;

    const std::string& root() const { return root_; }

    // The response to send, or nothing: close without a response. `port` is the one the
    // request came in on; a request that does not name it in its Host is misdirected.
    std::optional<Reply> respond(std::string_view firstRead, std::uint16_t port);

    // The body of a regular file confined to the folder, or nothing (answered 404): its
    // bytes when it is small, else the open file. `path` is a standardised path that
    // starts with root() + "/".
    std::optional<Reply> fileReply(const std::string& path);

private:
    struct Cached {
        std::string head;
        Bytes body;
        FileBody file;
    };

    bool resolveRoot();
    int openConfined(const std::string& path);
    bool cacheFresh();
    void dropCache();
    bool watchForCache(int fd, const std::string& path);
    void remember(const std::string& path, const Reply& reply);

    std::unordered_map<std::string, Cached> cache_;
    std::size_t cachedBytes_ = 0;
    std::size_t cachedFiles_ = 0;
    int watchFd_ = -1;  // inotify, watching every cached file and the folders on its path

    std::string root_;
    // Resolved on first use, once the folder exists, and again whenever another folder
    // has taken its place (looked for at most once per recheck_).
    std::string realRoot_;
    int rootFd_ = -1;
    std::chrono::milliseconds recheck_;
    std::chrono::steady_clock::time_point checked_;
    bool beneathWorks_ = true;  // the kernel can confine lookups itself
};

}  // namespace tonavirk::http
