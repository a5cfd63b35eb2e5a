// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace tonavirk {

namespace {

// Callers pass only paths that begin with '/', so `folder` is never empty and back() has a
// character to read.
std::string withSlash(std::string folder) {
    if (folder.back() != '/') folder += '/';
    return folder;
}

bool absolute(const char* path) {
    return path && path[0] == '/';
}

// A runtime folder shared with other users (or not ours) would let them reach our socket.
bool privateFolder(const char* path) {
    // An unset variable (null) or a relative path is never taken as the runtime folder.
    if (!absolute(path)) return false;
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Both must hold: owned by the effective user, and no group or other permission bits at all. A
    // folder with mode 0711 fails because 077 masks the group and other bits.
    return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

constexpr std::string_view kFolderTemplate = "tonavirk-XXXXXX";

}  // namespace

std::optional<SocketPlace> SocketPlace::makeFrom(const char* xdgRuntimeDir, const char* tmpDir, std::string_view name,
                                                 std::size_t maxBytes) {
    if (privateFolder(xdgRuntimeDir)) {
        std::string path = withSlash(xdgRuntimeDir) + std::string(name);
        // A private runtime folder whose full path would be too long is not used. The search goes
        // on to the temporary parents instead.
        if (path.size() <= maxBytes) return SocketPlace(std::move(path), {});
    }
    std::vector<std::string> parents;
    if (absolute(tmpDir)) parents.push_back(withSlash(tmpDir));
    // /tmp stays last as the fallback even when TMPDIR is given. If TMPDIR is itself /tmp, it is
    // simply tried twice.
    parents.push_back("/tmp/");
    for (const auto& parent : parents) {
        std::string folder = parent + std::string(kFolderTemplate);
        // The budget counts the slash and the name. For example, "/tmp/tonavirk-XXXXXX" (20) plus
        // 1 plus a 6-byte name gives 27, so this parent fails when maxBytes is 26.
        if (folder.size() + 1 + name.size() > maxBytes) continue;
        // mkdtemp makes the folder 0700 under a name nobody could have taken before us.
        if (!mkdtemp(folder.data())) continue;
        std::string path = folder + "/" + std::string(name);
        return SocketPlace(std::move(path), std::move(folder));
    }
    return std::nullopt;
}

std::optional<SocketPlace> SocketPlace::make(std::string_view name, std::size_t maxBytes) {
    return makeFrom(std::getenv("XDG_RUNTIME_DIR"), std::getenv("TMPDIR"), name, maxBytes);
}

SocketPlace SocketPlace::at(std::string path) {
    return SocketPlace(std::move(path), {});
}

SocketPlace::SocketPlace(SocketPlace&& other) noexcept
    : path_(std::exchange(other.path_, {})), madeFolder_(std::exchange(other.madeFolder_, {})) {}

SocketPlace& SocketPlace::operator=(SocketPlace&& other) noexcept {
    if (this != &other) {
        // The path this object already held is removed before it takes the other's. The other is
        // left empty, so its destructor removes nothing.
        remove();
        path_ = std::exchange(other.path_, {});
        madeFolder_ = std::exchange(other.madeFolder_, {});
    }
    return *this;
}

SocketPlace::~SocketPlace() {
    remove();
}

void SocketPlace::remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    // Only an empty folder goes: anything else in it is not ours to take.
    if (!madeFolder_.empty()) ::rmdir(madeFolder_.c_str());
    // Clearing makes a second call, such as the destructor after an explicit remove, do nothing.
    path_.clear();
    madeFolder_.clear();
}

}  // namespace tonavirk
