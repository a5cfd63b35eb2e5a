// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tonavirk {

// Where one socket file lives, for as long as this object does. In $XDG_RUNTIME_DIR
// when that is a folder of ours that nobody else can enter; otherwise in a new 0700
// folder made with mkdtemp under $TMPDIR or /tmp, since a fixed name in a shared
// folder can be taken first by another user. Destruction removes the socket file and
// the folder made for it.
class SocketPlace {
public:
    // `name` in the runtime folder, the whole path at most `maxBytes` long; nothing when
    // no folder could be made.
    static std::optional<SocketPlace> make(std::string_view name, std::size_t maxBytes);
    // The same choice from given values (null when unset); for tests.
    static std::optional<SocketPlace> makeFrom(const char* xdgRuntimeDir, const char* tmpDir, std::string_view name,
                                               std::size_t maxBytes);
    // A path chosen by the caller: only the file is removed.
    static SocketPlace at(std::string path);

    SocketPlace(SocketPlace&& other) noexcept;
    SocketPlace& operator=(SocketPlace&& other) noexcept;
    SocketPlace(const SocketPlace&) = delete;
    SocketPlace& operator=(const SocketPlace&) = delete;
    ~SocketPlace();

    const std::string& path() const { return path_; }
    // The folder made for the socket, empty when it lives in a folder it did not make.
    const std::string& madeFolder() const { return madeFolder_; }

private:
    SocketPlace(std::string path, std::string madeFolder)
        : path_(std::move(path)), madeFolder_(std::move(madeFolder)) {}
    void remove();

    std::string path_;
    std::string madeFolder_;
};

}  // namespace tonavirk
